// The climate panels.
//
// "hvac-aio", the all-in-one climate panel (router, model ZVHV0301): endpoints 1 (air
// conditioning), 2 (floor heating) and 3 (fresh air), each serving 0000 0006 0201 0202
// FCC0. Its values are held attributes: On/Off commands and attribute writes change
// them and are answered (success, an error status, or withheld as a test asks), then
// reported (the attributes the gateway writes as uint8 are held so). Its private status (OOD 0x00) is the 46-byte layout of all three
// endpoints, temperatures in tenths, negative ones too.
//
// "hvac-panel", a TTS climate panel (router, model ZVHV0101): endpoint 1 serving 0000
// 0201 0402 FCC0. It takes the set opcodes 0x0100-0x0105 and 0x010C of TTS packages,
// with or without the request number before the value (sequenced unless its held
// 0xFCC0/0xFFFF flag is cleared), keeps them as held attributes and answers each with the
// status package 0x0108 (power, mode code, set point and room temperature in tenths,
// wind code, timer), then reports its room temperature (signed, as configured),
// humidity (0x0405), child lock and timer.
#include <algorithm>
#include <map>
#include <vector>

#include "SimCommands.hpp"
#include "SimHeld.hpp"
#include "SimPrivate.hpp"
#include "ZcbSim.hpp"

namespace zcbsim {

using namespace zcl;

namespace {

constexpr uint16_t kThermostat   = 0x0201;
constexpr uint16_t kFan          = 0x0202;
constexpr uint16_t kTempMeasure  = 0x0402;
constexpr uint16_t kHumidity     = 0x0405;
constexpr uint16_t kLocalTemp    = 0x0000;
constexpr uint16_t kSetPoint     = 0x0012;
constexpr uint16_t kSystemMode   = 0x001C;
constexpr uint16_t kChildLock    = 0x1001;
constexpr uint16_t kTimer        = 0x1002;
constexpr uint16_t kScreensaver  = 0x1004;
constexpr uint16_t kStrainer     = 0x1005;
constexpr uint16_t kPrivateMode  = 0x1006;
constexpr uint16_t kNoDisturb    = 0x100C;

// ---- the all-in-one panel ----

void AddHeld(SimDevice &d, uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint64_t value,
             size_t bytes)
{
    d.attributes.push_back(Value(ep, cluster, attribute, type, value, bytes));
}

void MakeAio(SimDevice &d)
{
    Profile(d, "hvac-aio", "ZVHV0301", kRouter, kCapRouter, kPowerMains);
    d.endpoints.clear();
    for (uint8_t ep = 1; ep <= 3; ++ep)
    {
        d.endpoints.push_back(Ep(ep, 0x0301, {0x0000, 0x0006, kThermostat, kFan, priv::kCluster}));
        AddHeld(d, ep, kClusterOnOff, kAttrOnOff, kTypeBoolean, 0, 1);
        AddHeld(d, ep, kThermostat, kLocalTemp, kTypeInt16, 2150, 2);
        AddHeld(d, ep, kThermostat, kSetPoint, kTypeInt16, 2600, 2);
        AddHeld(d, ep, kThermostat, kSystemMode, kTypeUint8, 3, 1);
        AddHeld(d, ep, kFan, 0x0000, kTypeUint8, 5, 1);
        AddHeld(d, ep, priv::kCluster, kChildLock, kTypeBoolean, 0, 1);
        AddHeld(d, ep, priv::kCluster, kTimer, kTypeUint8, 0, 1);
        AddHeld(d, ep, priv::kCluster, kScreensaver, kTypeEnum8, 1, 1);
        AddHeld(d, ep, priv::kCluster, kStrainer, kTypeUint16, 0, 2);
        AddHeld(d, ep, priv::kCluster, kPrivateMode, kTypeUint8, 2, 1);
        AddHeld(d, ep, priv::kCluster, kNoDisturb, kTypeBoolean, 0, 1);
    }
    d.state = HeldState{};
}

uint64_t HeldValue(const SimDevice &d, uint8_t ep, uint16_t cluster, uint16_t attribute)
{
    for (const SimAttribute &a : d.attributes)
    {
        if (a.ep == ep && a.cluster == cluster && a.attribute == attribute)
        {
            uint64_t v = 0;
            for (uint8_t b : a.value)
                v = v << 8 | b;
            return v;
        }
    }
    return 0;
}

// Hundredths held, tenths sent (signed, most significant first).
void PutTenths(std::vector<uint8_t> &out, uint64_t held)
{
    const int16_t  hundredths = static_cast<int16_t>(static_cast<uint16_t>(held));
    const uint16_t tenths     = static_cast<uint16_t>(static_cast<int16_t>(hundredths / 10));
    out.push_back(static_cast<uint8_t>(tenths >> 8));
    out.push_back(static_cast<uint8_t>(tenths));
}

// Status byte, then the 46 message bytes.
std::vector<uint8_t> AioStatus(const SimDevice &d)
{
    std::vector<uint8_t> s = {priv::kAccepted, 0, 0, 0};
    auto b  = [&](uint8_t ep, uint16_t c, uint16_t a) { s.push_back(static_cast<uint8_t>(HeldValue(d, ep, c, a))); };
    auto w  = [&](uint8_t ep, uint16_t c, uint16_t a) {
        const uint64_t v = HeldValue(d, ep, c, a);
        s.push_back(static_cast<uint8_t>(v >> 8));
        s.push_back(static_cast<uint8_t>(v));
    };
    b(1, kClusterOnOff, kAttrOnOff);
    b(1, kThermostat, kSystemMode);
    PutTenths(s, HeldValue(d, 1, kThermostat, kSetPoint));
    PutTenths(s, HeldValue(d, 1, kThermostat, kLocalTemp));
    b(1, kFan, 0x0000);
    b(1, priv::kCluster, kTimer);
    b(1, priv::kCluster, kChildLock);
    s.push_back(0);
    b(1, priv::kCluster, kScreensaver);
    s.push_back(0);
    w(1, priv::kCluster, kStrainer);
    b(1, priv::kCluster, kNoDisturb);
    s.insert(s.end(), 4, 0); // data[18..21]
    b(2, kClusterOnOff, kAttrOnOff);
    b(2, kThermostat, kSystemMode);
    PutTenths(s, HeldValue(d, 2, kThermostat, kSetPoint));
    PutTenths(s, HeldValue(d, 2, kThermostat, kLocalTemp));
    b(2, priv::kCluster, kTimer);
    b(2, priv::kCluster, kChildLock);
    s.push_back(0);
    b(2, priv::kCluster, kScreensaver);
    b(2, priv::kCluster, kNoDisturb);
    s.push_back(0); // data[33]
    b(3, kClusterOnOff, kAttrOnOff);
    b(3, kThermostat, kSystemMode);
    PutTenths(s, HeldValue(d, 3, kThermostat, kLocalTemp));
    b(3, kFan, 0x0000);
    b(3, priv::kCluster, kTimer);
    b(3, priv::kCluster, kChildLock);
    s.push_back(0);
    b(3, priv::kCluster, kScreensaver);
    w(3, priv::kCluster, kStrainer);
    b(3, priv::kCluster, kNoDisturb);
    return s;
}

constexpr SimCommand kAioCommands[] = {
    {kZcbMsg_dClusterCmdReq, HeldCommand},
    {kZcbMsg_dWriteAttrReq, WriteAttributes},
};
constexpr std::span<const SimEffect> kAioEffects[] = {kOnOffEffects};
constexpr SimWritable                kAioWritable[] = {
    {kThermostat, kSetPoint},       {kThermostat, kSystemMode, 0xFF}, {kFan, 0x0000, 0xFF},
    {priv::kCluster, kChildLock, 1}, {priv::kCluster, kTimer, 0xFF},    {priv::kCluster, kScreensaver, 0xFF},
    {priv::kCluster, kStrainer},    {priv::kCluster, kPrivateMode, 0xFF},
};
constexpr SimOodRow kAioOod[] = {{priv::kOpcodeStatus, PrivateStatusQuery}};

constexpr SimFamily kAio = {
    .product_type   = "hvac-aio",
    .summary        = "all-in-one climate panel, three endpoints (router)",
    .rank           = 80,
    .make           = MakeAio,
    .commands       = kAioCommands,
    .ood            = kAioOod,
    .effects        = kAioEffects,
    .writable       = kAioWritable,
    .private_status = AioStatus,
};
const SimFamilyRegistration kAioRegistered{kAio};

// ---- the TTS panel ----

void MakePanel(SimDevice &d)
{
    Profile(d, "hvac-panel", "ZVHV0101", kRouter, kCapRouter, kPowerMains);
    d.endpoints = {Ep(1, 0x0301, {0x0000, kThermostat, kTempMeasure, kHumidity, priv::kCluster})};
    AddHeld(d, 1, kClusterOnOff, kAttrOnOff, kTypeBoolean, 0, 1);
    AddHeld(d, 1, kThermostat, kLocalTemp, kTypeInt16, 2150, 2);
    AddHeld(d, 1, kThermostat, kSetPoint, kTypeInt16, 2600, 2);
    AddHeld(d, 1, kThermostat, kSystemMode, kTypeEnum8, 3, 1);
    AddHeld(d, 1, kFan, 0x0000, kTypeEnum8, 5, 1);
    AddHeld(d, 1, kHumidity, 0x0000, kTypeUint16, 4500, 2);
    AddHeld(d, 1, priv::kCluster, kChildLock, kTypeBoolean, 0, 1);
    AddHeld(d, 1, priv::kCluster, kTimer, kTypeUint8, 0, 1);
    AddHeld(d, 1, priv::kCluster, 0xFFFF, kTypeBoolean, 1, 1); // "sequenced" flag, never reported
    d.state = HeldState{};
}

SimAttribute *Held(SimDevice &d, uint16_t cluster, uint16_t attribute) { return FindHeld(d, 1, cluster, attribute); }

void SetHeld(SimDevice &d, uint16_t cluster, uint16_t attribute, uint64_t value)
{
    if (SimAttribute *a = Held(d, cluster, attribute))
    {
        for (size_t i = 0; i < a->value.size(); ++i)
            a->value[i] = static_cast<uint8_t>(value >> (8 * (a->value.size() - 1 - i)));
    }
}

// The status package: 00, power, mode code, set point, room temperature, wind code,
// timer.
void PanelStatus(const SimDevice &d, std::vector<uint8_t> &reply)
{
    const uint8_t mode    = static_cast<uint8_t>(HeldValue(d, 1, kThermostat, kSystemMode));
    const uint8_t fan     = static_cast<uint8_t>(HeldValue(d, 1, kFan, 0x0000));
    const uint8_t code    = mode == 3 ? 1 : mode == 4 ? 2 : mode == 7 ? 3 : mode == 8 ? 4 : 0;
    const uint8_t wind    = fan == 5 ? 1 : fan == 3 ? 2 : fan == 2 ? 3 : fan == 1 ? 4 : 0;
    reply                 = {0, static_cast<uint8_t>(HeldValue(d, 1, kClusterOnOff, kAttrOnOff)), code};
    PutTenths(reply, HeldValue(d, 1, kThermostat, kSetPoint));
    PutTenths(reply, HeldValue(d, 1, kThermostat, kLocalTemp));
    reply.push_back(wind);
    reply.push_back(static_cast<uint8_t>(HeldValue(d, 1, priv::kCluster, kTimer)));
}

// A set: the value after the request number when the panel is sequenced.
void PanelSet(ZcbSim &sim, const SimDevice &device, uint16_t opcode, std::span<const uint8_t> data,
              std::vector<uint8_t> &reply)
{
    const size_t skip = HeldValue(device, 1, priv::kCluster, 0xFFFF) != 0 ? 2 : 0;
    if (data.size() <= skip)
        return;
    const std::span<const uint8_t> v = data.subspan(skip);
    SimDevice                      after;
    sim.UpdateDevice(device.ieee, [&](SimDevice &d) {
        switch (opcode)
        {
        case 0x0100: SetHeld(d, kClusterOnOff, kAttrOnOff, v[0] != 0); break;
        case 0x0101: SetHeld(d, kThermostat, kSystemMode, v[0] == 1 ? 3 : v[0] == 2 ? 4 : v[0] == 3 ? 7 : v[0] == 4 ? 8 : 0); break;
        case 0x0102:
            if (v.size() >= 2)
                SetHeld(d, kThermostat, kSetPoint, static_cast<uint16_t>((v[0] << 8 | v[1]) * 10));
            break;
        case 0x0103: SetHeld(d, kFan, 0x0000, v[0] == 1 ? 5 : v[0] == 4 ? 1 : v[0] == 3 ? 2 : v[0] == 2 ? 3 : 0); break;
        case 0x0105: SetHeld(d, priv::kCluster, kTimer, v[0]); break;
        case 0x010C: SetHeld(d, priv::kCluster, kChildLock, v[0] != 0); break;
        default: break;
        }
        after = d;
    });
    // The panel answers with its status package, not with the set's opcode.
    std::vector<uint8_t> status;
    PanelStatus(after, status);
    reply.clear();
    (void)SendTts(sim, device.ieee, 1, 0x0108, status);
    // Then its attribute reports: room temperature, humidity and the private values.
    std::map<uint16_t, std::vector<SimAttribute>> reported;
    for (const SimAttribute &a : after.attributes)
    {
        const bool wanted = (a.cluster == kThermostat && a.attribute == kLocalTemp) || a.cluster == kHumidity ||
                            (a.cluster == priv::kCluster && (a.attribute == kChildLock || a.attribute == kTimer));
        if (wanted)
            reported[a.cluster].push_back(a);
    }
    ReportHeld(sim, after, 1, reported);
}

#define HVAC_PANEL_ROW(op)                                                                                          \
    {op, [](ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> data,                          \
            std::vector<uint8_t> &reply) { PanelSet(sim, device, op, data, reply); }}

const SimTtsRow kPanelTts[] = {
    HVAC_PANEL_ROW(0x0100), HVAC_PANEL_ROW(0x0101), HVAC_PANEL_ROW(0x0102),
    HVAC_PANEL_ROW(0x0103), HVAC_PANEL_ROW(0x0105), HVAC_PANEL_ROW(0x010C),
};
#undef HVAC_PANEL_ROW

constexpr SimCommand kPanelCommands[] = {
    {kZcbMsg_dTTSPackage, TtsCommand},
};

const SimFamily kPanel = {
    .product_type = "hvac-panel",
    .summary      = "TTS climate panel (router)",
    .rank         = 81,
    .make         = MakePanel,
    .commands     = kPanelCommands,
    .tts          = kPanelTts,
};
const SimFamilyRegistration kPanelRegistered{kPanel};

} // namespace

} // namespace zcbsim
