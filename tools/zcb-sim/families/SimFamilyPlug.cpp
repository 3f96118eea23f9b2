// "plug", the smart plug with metering (router, model ZVPL0201): endpoint 1 serving
// 0000 0006 0702 0B04. Its relay on the endpoint that serves On/Off, answered and
// reported like a switch's (the kit's OnOffCommand), the meter reset over the private
// cluster (opcode 0x01: the energy goes to 0 and is reported), the no-disturb flag, its
// private status
//
//   00 relay e2 e3 e4 e5 p_hi p_lo 00 00 flag
//
// (e2..e5 the low four bytes of the 48-bit energy count), and what it reports by
// itself: energy (0x0702/0x0000 uint48), active power (0x0B04/0x050B int16), overloads
// (private opcode 0x03, data [hi lo]).
//
// State members of a configuration object: "on_off": 0|1, "energy" (raw metering),
// "power" (W), "no_disturb": 0|1.
#include <algorithm>
#include <cstdio>
#include <functional>

#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "ZcbSim.hpp"

namespace zcbsim {

using namespace zcl;

namespace {

constexpr uint8_t  kOpcodeMeterReset = 0x01;
constexpr uint8_t  kOpcodeOverload   = 0x03;
constexpr uint64_t kEnergyMask       = 0xFFFFFFFFFFFFULL;

SimAttribute EnergyValue(uint8_t ep, uint64_t raw) { return Value(ep, kClusterMetering, kAttrEnergy, kTypeUint48, raw, 6); }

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

void Make(SimDevice &d)
{
    Profile(d, "plug", "ZVPL0201", kRouter, kCapRouter, kPowerMains);
    d.endpoints = {Ep(1, 0x0051, {0x0000, 0x0006, 0x0702, 0x0B04})};
    d.state     = PlugState{};
}

bool ReadState(const cJSON *object, SimFamilyState &state)
{
    PlugState s  = std::get<PlugState>(state);
    uint64_t  on = s.on_off, energy = s.energy, flag = s.no_disturb;
    int64_t   power = s.power;
    if (!ReadHexMember(cJSON_GetObjectItem(object, "on_off"), 1, on) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "no_disturb"), 1, flag) ||
        !ReadHexMember(cJSON_GetObjectItem(object, "energy"), kEnergyMask, energy) ||
        !ReadIntMember(cJSON_GetObjectItem(object, "power"), power) || power < INT16_MIN || power > INT16_MAX)
        return false;
    s.on_off     = static_cast<uint8_t>(on);
    s.no_disturb = static_cast<uint8_t>(flag);
    s.energy     = energy;
    s.power      = static_cast<int16_t>(power);
    state        = s;
    return true;
}

uint8_t *Relay(SimDevice &device, uint8_t ep)
{
    PlugState *state = std::get_if<PlugState>(&device.state);
    if (state == nullptr || FindEndpoint(device, ep) == nullptr || ep != PlugEndpoint(device))
        return nullptr;
    return &state->on_off;
}

bool ReadAttribute(const SimDevice &d, uint8_t ep, uint16_t cluster, uint16_t attribute, SimAttribute &out)
{
    const PlugState &s = std::get<PlugState>(d.state);
    if (NoDisturbAttribute(ep, cluster, attribute, s.no_disturb, out))
        return true;
    if (FindEndpoint(d, ep) == nullptr || ep != PlugEndpoint(d))
        return false; // the relay's endpoint carries the meters too
    if (cluster == kClusterOnOff && attribute == kAttrOnOff)
        out = Value(ep, cluster, attribute, kTypeBoolean, s.on_off, 1);
    else if (cluster == kClusterMetering && attribute == kAttrEnergy)
        out = EnergyValue(ep, s.energy);
    else if (cluster == kClusterMeasurement && attribute == kAttrActivePower)
        out = Value(ep, cluster, attribute, kTypeInt16, static_cast<uint16_t>(s.power), 2);
    else
        return false;
    return true;
}

std::vector<uint8_t> Status(const SimDevice &device)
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

std::string Describe(const SimDevice &device)
{
    const PlugState &s = std::get<PlugState>(device.state);
    char             text[160];
    snprintf(text, sizeof text, "relay %s, energy %llu (%.3f kWh), power %d W, no-disturb %u, overload %04x",
             s.on_off ? "on" : "off", static_cast<unsigned long long>(s.energy), static_cast<double>(s.energy) / 1000,
             s.power, s.no_disturb, s.overload);
    return text;
}

void ResetMeter(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t>, std::vector<uint8_t> &reply)
{
    SimDevice after;
    sim.UpdateDevice(device.ieee, [&](SimDevice &d) {
        std::get<PlugState>(d.state).energy = 0;
        after                               = d;
    });
    reply            = {priv::kAccepted};
    const uint8_t ep = PlugEndpoint(after);
    SendAttrReport(sim, after, ep, kClusterMetering, {EnergyValue(ep, 0)}, after.report_delay_ms);
}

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

constexpr SimOodRow kPrivate[] = {
    {priv::kOpcodeStatus, PrivateStatusQuery},
    {kOpcodeMeterReset, ResetMeter},
    {priv::kOpcodeNoDisturb, PrivateNoDisturbSet},
};

constexpr SimFamily kFamily = {
    .product_type   = "plug",
    .summary        = "smart plug with metering (router)",
    .rank           = 20,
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
    const uint8_t ep = PlugEndpoint(after);
    SendAttrReport(sim, after, ep, kClusterMeasurement,
                   {Value(ep, kClusterMeasurement, kAttrActivePower, kTypeInt16, static_cast<uint16_t>(watts), 2)});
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
