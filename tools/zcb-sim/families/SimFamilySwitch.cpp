// "switch3", the three-gang wall switch (router, model ZVSW0301): endpoints 1, 2, 3
// serving 0000 0003 0004 0005 0006 (client 0019) and green power 242. On/Off commands
// per gang, answered and then reported (the kit's OnOffCommand), the no-disturb flag
// written as an attribute or set over the private cluster, and its private status:
//
//   three-gang layout (status_gangs 3)   00 r1 r2 r3 flag
//   four-gang layout  (status_gangs 4)   00 r1 r2 r3 r4 flag
//
// a relay the device lacks written 0xFF. Gang n is the n-th Home Automation endpoint;
// it has a relay when that endpoint serves On/Off.
//
// State members of a configuration object: "on_off": [0|1, ...] per gang,
// "no_disturb": 0|1, "status_gangs": 3|4.
#include <algorithm>

#include "SimCommands.hpp"
#include "ZcbSim.hpp"

namespace zcbsim {

namespace {

constexpr uint8_t kNoRelay = 0xFF;

// The gang index of an endpoint, or -1 when it has no relay.
int GangOf(const SimDevice &device, uint8_t ep)
{
    const SwitchState *state = std::get_if<SwitchState>(&device.state);
    if (state == nullptr)
        return -1;
    size_t gang = 0;
    for (const SimEndpoint &e : device.endpoints)
    {
        if (e.profile != zcl::kProfileHomeAutomation)
            continue;
        if (e.id == ep)
        {
            const bool on_off = std::find(e.in_clusters.begin(), e.in_clusters.end(), zcl::kClusterOnOff) !=
                                e.in_clusters.end();
            return on_off && gang < state->on_off.size() ? static_cast<int>(gang) : -1;
        }
        ++gang;
    }
    return -1;
}

void Make(SimDevice &d)
{
    Profile(d, "switch3", "ZVSW0301", kRouter, kCapRouter, kPowerMains);
    const std::vector<uint16_t> in = {0x0000, 0x0003, 0x0004, 0x0005, 0x0006};
    d.endpoints = {Ep(1, 0x0100, in, {0x0019}), Ep(2, 0x0100, in, {0x0019}), Ep(3, 0x0100, in, {0x0019}),
                   Ep(zcl::kGreenPowerEp, 0x0061, {}, {0x0021}, zcl::kProfileGreenPower)};
    d.state = SwitchState{};
}

bool ReadState(const cJSON *object, SimFamilyState &state)
{
    SwitchState  s    = std::get<SwitchState>(state);
    const cJSON *list = cJSON_GetObjectItem(object, "on_off");
    if (list != nullptr)
    {
        if (!cJSON_IsArray(list))
            return false;
        s.on_off.clear();
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, list)
        {
            if (!cJSON_IsNumber(item) || (item->valueint != 0 && item->valueint != 1))
                return false;
            s.on_off.push_back(static_cast<uint8_t>(item->valueint));
        }
    }
    uint64_t flag  = s.no_disturb;
    int64_t  gangs = s.status_gangs;
    if (!ReadHexMember(cJSON_GetObjectItem(object, "no_disturb"), 1, flag) ||
        !ReadIntMember(cJSON_GetObjectItem(object, "status_gangs"), gangs) || (gangs != 3 && gangs != 4))
        return false;
    s.no_disturb   = static_cast<uint8_t>(flag);
    s.status_gangs = static_cast<uint8_t>(gangs);
    state          = s;
    return true;
}

uint8_t *Relay(SimDevice &device, uint8_t ep)
{
    const int gang = GangOf(device, ep);
    return gang < 0 ? nullptr : &std::get<SwitchState>(device.state).on_off[static_cast<size_t>(gang)];
}

bool ReadAttribute(const SimDevice &d, uint8_t ep, uint16_t cluster, uint16_t attribute, SimAttribute &out)
{
    const SwitchState &s = std::get<SwitchState>(d.state);
    if (NoDisturbAttribute(ep, cluster, attribute, s.no_disturb, out))
        return true;
    if (cluster != zcl::kClusterOnOff || attribute != zcl::kAttrOnOff)
        return false;
    const int gang = GangOf(d, ep);
    if (gang < 0)
        return false;
    out = Value(ep, cluster, attribute, zcl::kTypeBoolean, s.on_off[static_cast<size_t>(gang)], 1);
    return true;
}

std::vector<uint8_t> Status(const SimDevice &device)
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

std::string Describe(const SimDevice &device)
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

constexpr SimOodRow kPrivate[] = {
    {priv::kOpcodeStatus, PrivateStatusQuery},
    {priv::kOpcodeNoDisturb, PrivateNoDisturbSet},
};

constexpr SimFamily kFamily = {
    .product_type   = "switch3",
    .summary        = "three-gang wall switch (router)",
    .rank           = 10,
    .make           = Make,
    .read_state     = ReadState,
    .read_attribute = ReadAttribute,
    .commands       = kRelayFamilyCommands,
    .ood            = kPrivate,
    .relay          = Relay,
    .private_status = Status,
    .describe       = Describe,
};

const SimFamilyRegistration kRegistered{kFamily};

} // namespace

} // namespace zcbsim
