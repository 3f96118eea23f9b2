// The smart plug's own behaviour: its relay on the endpoint that serves On/Off,
// answered and reported like a switch's (SimRelayCommands.cpp), the meter reset over
// the private cluster (opcode 0x01: the energy goes to 0 and is reported), the
// no-disturb flag, its private status
//
//   00 relay e2 e3 e4 e5 p_hi p_lo 00 00 flag
//
// (e2..e5 the low four bytes of the 48-bit energy count), and what it reports by
// itself: energy (0x0702/0x0000 uint48), active power (0x0B04/0x050B int16), overloads
// (private opcode 0x03, data [hi lo]).
#include <algorithm>
#include <cstdio>
#include <functional>

#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"

namespace zcbsim {

namespace {

constexpr uint16_t kClusterOnOff    = 0x0006;
constexpr uint16_t kClusterMetering = 0x0702;
constexpr uint16_t kClusterMeasure  = 0x0B04;
constexpr uint16_t kAttrEnergy      = 0x0000;
constexpr uint16_t kAttrActivePower = 0x050B;
constexpr uint8_t  kTypeUint48      = 0x25;
constexpr uint8_t  kTypeInt16       = 0x29;
constexpr uint8_t  kOpcodeOverload  = 0x03;
constexpr uint64_t kEnergyMask      = 0xFFFFFFFFFFFFULL;

SimAttribute EnergyValue(uint8_t ep, uint64_t raw)
{
    SimAttribute value{ep, kClusterMetering, kAttrEnergy, kTypeUint48, {}};
    for (int shift = 40; shift >= 0; shift -= 8)
        value.value.push_back(static_cast<uint8_t>(raw >> shift));
    return value;
}

// The endpoint that carries the plug's relay and meters (the first serving On/Off).
uint8_t PlugEndpoint(const SimDevice &device)
{
    for (const SimEndpoint &e : device.endpoints)
    {
        if (std::find(e.in_clusters.begin(), e.in_clusters.end(), kClusterOnOff) != e.in_clusters.end())
            return e.id;
    }
    return 1;
}

void ResetMeter(ZcbSim &sim, const SimDevice &device, std::span<const uint8_t>, std::vector<uint8_t> &reply)
{
    SimDevice after;
    sim.UpdateDevice(device.ieee, [&](SimDevice &d) {
        std::get<PlugState>(d.state).energy = 0;
        after                               = d;
    });
    reply = {0x00};
    const uint8_t ep = PlugEndpoint(after);
    SendAttrReport(sim, after, ep, kClusterMetering, {EnergyValue(ep, 0)}, after.report_delay_ms);
}

bool PlugPrivate(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    static constexpr SimOodRow kRows[] = {
        {0x00, PrivateStatusQuery},
        {0x01, ResetMeter},
        {0xFE, PrivateNoDisturbSet},
    };
    return PrivateCommand(sim, device, request, kRows);
}

constexpr SimCommand kPlugCommands[] = {
    {kZcbMsg_dClusterCmdReq, OnOffCommand},
    {kZcbMsg_dWriteAttrReq, WriteAttributes},
    {kZcbMsg_dOodCmdReq, PlugPrivate},
};

// Changes the plug's state and hands back the device as it is then; -900, -201.
int32_t ChangePlug(ZcbSim &sim, uint64_t ieee, const std::function<void(PlugState &)> &change, SimDevice &after)
{
    bool plug = false;
    if (!sim.UpdateDevice(ieee, [&](SimDevice &d) {
            if (PlugState *state = std::get_if<PlugState>(&d.state); state != nullptr)
            {
                change(*state);
                plug  = true;
                after = d;
            }
        }))
        return -900;
    return plug ? 0 : -201;
}

} // namespace

std::span<const SimCommand> PlugCommands() { return kPlugCommands; }

uint8_t *PlugRelay(SimDevice &device, uint8_t ep)
{
    PlugState *state = std::get_if<PlugState>(&device.state);
    if (state == nullptr || FindEndpoint(device, ep) == nullptr || ep != PlugEndpoint(device))
        return nullptr;
    return &state->on_off;
}

std::vector<uint8_t> PlugStatus(const SimDevice &device)
{
    const PlugState &s     = std::get<PlugState>(device.state);
    const uint16_t   power = static_cast<uint16_t>(s.power);
    return {0x00,
            s.on_off,
            static_cast<uint8_t>(s.energy >> 24),
            static_cast<uint8_t>(s.energy >> 16),
            static_cast<uint8_t>(s.energy >> 8),
            static_cast<uint8_t>(s.energy),
            static_cast<uint8_t>(power >> 8),
            static_cast<uint8_t>(power),
            0x00,
            0x00,
            s.no_disturb};
}

std::string PlugDescription(const SimDevice &device)
{
    const PlugState &s = std::get<PlugState>(device.state);
    char             text[160];
    snprintf(text, sizeof text, "relay %s, energy %llu (%.3f kWh), power %d W, no-disturb %u, overload %04x",
             s.on_off ? "on" : "off", static_cast<unsigned long long>(s.energy), static_cast<double>(s.energy) / 1000,
             s.power, s.no_disturb, s.overload);
    return text;
}

int32_t ReportEnergy(ZcbSim &sim, uint64_t ieee, uint64_t raw)
{
    SimDevice after;
    if (int32_t rc = ChangePlug(sim, ieee, [&](PlugState &s) { s.energy = raw & kEnergyMask; }, after); rc != 0)
        return rc;
    const uint8_t ep = PlugEndpoint(after);
    SendAttrReport(sim, after, ep, kClusterMetering, {EnergyValue(ep, raw & kEnergyMask)});
    return 0;
}

int32_t ReportPower(ZcbSim &sim, uint64_t ieee, int16_t watts)
{
    SimDevice after;
    if (int32_t rc = ChangePlug(sim, ieee, [&](PlugState &s) { s.power = watts; }, after); rc != 0)
        return rc;
    const uint8_t  ep    = PlugEndpoint(after);
    const uint16_t value = static_cast<uint16_t>(watts);
    SendAttrReport(sim, after, ep, kClusterMeasure,
                   {SimAttribute{ep, kClusterMeasure, kAttrActivePower, kTypeInt16,
                                 {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}}});
    return 0;
}

int32_t SendOverload(ZcbSim &sim, uint64_t ieee, uint16_t status)
{
    SimDevice after;
    if (int32_t rc = ChangePlug(sim, ieee, [&](PlugState &s) { s.overload = status; }, after); rc != 0)
        return rc;
    return SendPrivateMessage(sim, ieee, kOpcodeOverload,
                              {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)});
}

} // namespace zcbsim
