// The wall switch's own behaviour: On/Off commands per gang, answered and then reported
// (SimRelayCommands.cpp), the no-disturb flag written as an attribute or set over the
// private cluster, and its private status:
//
//   three-gang layout (status_gangs 3)   00 r1 r2 r3 flag
//   four-gang layout  (status_gangs 4)   00 r1 r2 r3 r4 flag
//
// a relay the device lacks written 0xFF. Gang n is the n-th Home Automation endpoint;
// it has a relay when that endpoint serves On/Off.
#include <algorithm>
#include <cstdio>

#include "SimCommands.hpp"
#include "ZcbSim.hpp"

namespace zcbsim {

namespace {

constexpr uint16_t kProfileHomeAutomation = 0x0104;
constexpr uint16_t kClusterOnOff          = 0x0006;
constexpr uint8_t  kNoRelay               = 0xFF;

// The gang index of an endpoint, or -1 when it has no relay.
int GangOf(const SimDevice &device, uint8_t ep)
{
    const SwitchState *state = std::get_if<SwitchState>(&device.state);
    if (state == nullptr)
        return -1;
    size_t gang = 0;
    for (const SimEndpoint &e : device.endpoints)
    {
        if (e.profile != kProfileHomeAutomation)
            continue;
        if (e.id == ep)
        {
            const bool on_off = std::find(e.in_clusters.begin(), e.in_clusters.end(), kClusterOnOff) !=
                                e.in_clusters.end();
            return on_off && gang < state->on_off.size() ? static_cast<int>(gang) : -1;
        }
        ++gang;
    }
    return -1;
}

bool SwitchPrivate(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    static constexpr SimOodRow kRows[] = {
        {0x00, PrivateStatusQuery},
        {0xFE, PrivateNoDisturbSet},
    };
    return PrivateCommand(sim, device, request, kRows);
}

constexpr SimCommand kSwitchCommands[] = {
    {kZcbMsg_dClusterCmdReq, OnOffCommand},
    {kZcbMsg_dWriteAttrReq, WriteAttributes},
    {kZcbMsg_dOodCmdReq, SwitchPrivate},
};

} // namespace

std::span<const SimCommand> SwitchCommands() { return kSwitchCommands; }

uint8_t *SwitchRelay(SimDevice &device, uint8_t ep)
{
    const int gang = GangOf(device, ep);
    return gang < 0 ? nullptr : &std::get<SwitchState>(device.state).on_off[static_cast<size_t>(gang)];
}

std::vector<uint8_t> SwitchStatus(const SimDevice &device)
{
    const SwitchState   &state = std::get<SwitchState>(device.state);
    std::vector<uint8_t> out   = {0x00};
    const uint8_t        gangs = state.status_gangs == 4 ? 4 : 3;
    for (uint8_t ep = 1; ep <= gangs; ++ep)
    {
        const int gang = GangOf(device, ep);
        out.push_back(gang < 0 ? kNoRelay : state.on_off[static_cast<size_t>(gang)]);
    }
    out.push_back(state.no_disturb);
    return out;
}

std::string SwitchDescription(const SimDevice &device)
{
    const SwitchState &state = std::get<SwitchState>(device.state);
    std::string        text  = "relays";
    for (const SimEndpoint &e : device.endpoints)
    {
        const int gang = GangOf(device, e.id);
        if (gang >= 0)
            text += " " + std::to_string(e.id) + ":" + (state.on_off[static_cast<size_t>(gang)] ? "on" : "off");
    }
    return text + ", no-disturb " + std::to_string(state.no_disturb);
}

} // namespace zcbsim
