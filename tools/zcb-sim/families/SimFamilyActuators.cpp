// Curtains, valves and scene panels (SimActuators.hpp), their state held as attributes:
//
//   "curtain2"      two-channel curtain panel (router, model ZVCT0821): endpoints 1 and
//                   2 serving 0000 0006 0102. Window covering up/down/stop set the
//                   channel's operation mode (0x0006/0x0000: 1 opening, 0 closing, 2
//                   stopped) and report it; the travel time 0x0006/0x4001 (uint16,
//                   tenths of a second) is writable. Private 0x00 status
//                   [00 mode1 trip1 mode2 trip2 nd] (trip in seconds, 0xFF for none),
//                   0xFE no-disturb.
//   "curtain1"      the same with one channel (model ZVCT0801): [00 mode trip ff ff nd].
//   "curtainmotor"  motorised curtain (router, model ZVCM0811), endpoint 1 serving 0000
//                   0102: go to lift percentage, up (0 %), down (100 %) and stop. It
//                   travels kCurtainStepPercent per kCurtainStepMs and reports its lift
//                   percentage 0x0102/0x0008 at every step up to the target (it holds
//                   the target at once; a stop reports where it is held). Private 0x01
//                   sets the limit points (clears bit 1 of the Window Covering Mode
//                   0x0102/0x0017), 0x02 reverses it (toggles bit 0), each reported and
//                   answered [00]; 0x00 status [00 lift].
//   "gasvalve"      gas valve manipulator (router, model ZVGV0901), endpoint 1 serving
//                   0000 0006: On/Off Off closes it; On is not a command it has (0x81):
//                   it opens only by hand. Private 0x00 status [00 open nd], 0xFE.
//   "watervalve"    water valve (router, model ZVWV0951), endpoint 1 serving 0000 0006:
//                   On/Off; private 0x00 status [00 open nd memory], 0xFD power memory
//                   [flag] (held as 0xFCC0/0xFFFD and reported), 0xFE no-disturb.
//   "scenepanel3"   three-key scene panel (sleepy end device, battery, model ZVSP0703),
//                   endpoint 1 serving 0000 0001 0006: a key press is reported as
//                   0x0006/0x0000 0x80..0x82; battery 0x0001/0x0021. Private 0x00 status
//                   [00 nd ff ff ff ff battery], 0xFE no-disturb.
#include <algorithm>
#include <string>

#include "SimActuators.hpp"
#include "SimCommands.hpp"
#include "SimDeviceRequests.hpp"
#include "SimHeld.hpp"
#include "ZcbSim.hpp"
#include "runtime/Result.hpp"

namespace zcbsim {

using namespace zcl;

namespace {

constexpr uint16_t kAttrTripTime     = 0x4001;
constexpr uint16_t kAttrCoveringMode = 0x0017;
constexpr uint16_t kClusterPower     = 0x0001;
constexpr uint16_t kAttrBattery      = 0x0021;
constexpr uint16_t kAttrPowerMemory  = 0xFFFD;
constexpr uint8_t  kOpcodeSetLimit   = 0x01;
constexpr uint8_t  kOpcodeReverse    = 0x02;
constexpr uint8_t  kOpcodePowerMemory = 0xFD;
constexpr uint8_t  kTypeBitmap8      = 0x18;
constexpr uint8_t  kNone             = 0xFF;
constexpr uint8_t  kModeStopped      = 2;
constexpr uint8_t  kFirstKey         = 0x80;

// One held value changed, and reported `delay_ms` later when `report`. False when the
// device holds none there.
bool Change(ZcbSim &sim, uint64_t ieee, uint8_t ep, uint16_t cluster, uint16_t attribute, uint64_t value,
            bool report = true, uint32_t delay_ms = 0)
{
    return ChangeHeld(sim, ieee, ep, cluster, attribute, value, report, delay_ms);
}

uint8_t NoDisturbFlag(const SimDevice &d) { return HeldByte(d, 1, priv::kCluster, priv::kAttrNoDisturb); }

// ---- curtain panels ----

// Window covering on a panel: the channel's operation mode.
inline constexpr SimEffect kPanelEffects[] = {
    effects::Other(effects::Fixed(kClusterWindowCovering, kCoveringUp, kAttrOnOff, 1), kClusterOnOff),
    effects::Other(effects::Fixed(kClusterWindowCovering, kCoveringDown, kAttrOnOff, 0), kClusterOnOff),
    effects::Other(effects::Fixed(kClusterWindowCovering, kCoveringStop, kAttrOnOff, kModeStopped), kClusterOnOff),
};
constexpr std::span<const SimEffect> kPanelEffectTables[] = {kPanelEffects};
constexpr SimWritable                kPanelWritable[]     = {{kClusterOnOff, kAttrTripTime, 0xFFFF}};

void HoldChannel(SimDevice &d, uint8_t ep)
{
    d.endpoints.push_back(Ep(ep, 0x0202, {0x0000, 0x0006, 0x0102}));
    HoldValue(d, ep, kClusterOnOff, kAttrOnOff, kTypeEnum8, kModeStopped, 1);
    HoldValue(d, ep, kClusterOnOff, kAttrTripTime, kTypeUint16, 300, 2);
}

void MakePanel(SimDevice &d, const char *type, const char *model, uint8_t channels)
{
    Profile(d, type, model, kRouter, kCapRouter, kPowerMains);
    d.endpoints.clear();
    d.attributes.clear();
    for (uint8_t ep = 1; ep <= channels; ++ep)
        HoldChannel(d, ep);
    HoldValue(d, 1, priv::kCluster, priv::kAttrNoDisturb, kTypeUint8, 0, 1);
    d.state = HeldState{};
}

void MakePanel2(SimDevice &d) { MakePanel(d, "curtain2", "ZVCT0821", 2); }
void MakePanel1(SimDevice &d) { MakePanel(d, "curtain1", "ZVCT0801", 1); }

std::vector<uint8_t> PanelStatus(const SimDevice &d)
{
    std::vector<uint8_t> out = {0x00};
    for (uint8_t ep = 1; ep <= 2; ++ep)
    {
        const uint64_t trip = HeldOr(d, ep, kClusterOnOff, kAttrTripTime, 0xFFFF);
        out.push_back(HeldByte(d, ep, kClusterOnOff, kAttrOnOff));
        out.push_back(trip == 0xFFFF ? kNone : static_cast<uint8_t>(std::min<uint64_t>(trip / 10, 0xFE)));
    }
    out.push_back(NoDisturbFlag(d));
    return out;
}

constexpr SimOodRow kPanelPrivate[] = {
    {priv::kOpcodeStatus, PrivateStatusQuery},
    {priv::kOpcodeNoDisturb, HeldNoDisturb},
};

// ---- the curtain motor ----

// Schedules the reports of a travel from `from` to `to`, one every kCurtainStepMs.
void ReportTravel(ZcbSim &sim, const SimDevice &after, uint8_t ep, uint8_t from, uint8_t to)
{
    uint32_t delay = 0;
    int      at    = from;
    while (at != to)
    {
        at = to > at ? std::min<int>(at + kCurtainStepPercent, to) : std::max<int>(at - kCurtainStepPercent, to);
        delay += kCurtainStepMs;
        SendAttrReport(sim, after, ep, kClusterWindowCovering,
                       {Value(ep, kClusterWindowCovering, kAttrLiftPercentage, kTypeUint8, at, 1)}, delay);
    }
}

// Holds the target at once and reports the way there. False when it holds no lift.
bool Travel(ZcbSim &sim, uint64_t ieee, uint8_t ep, uint8_t to)
{
    SimDevice after;
    uint8_t   from = 0;
    bool      held = false;
    sim.UpdateDevice(ieee, [&](SimDevice &d) {
        if (SimAttribute *lift = FindHeld(d, ep, kClusterWindowCovering, kAttrLiftPercentage); lift != nullptr)
        {
            from = static_cast<uint8_t>(HeldNumber(*lift));
            SetHeldNumber(*lift, to);
            held = true;
        }
        after = d;
    });
    if (held)
        ReportTravel(sim, after, ep, from, to);
    return held;
}

// "<zvsper-dClusterCmdReq>" Window Covering on the motor: answered
// "<zvsper-uClusterCmdAck>" status:short:ep:cluster (0x80 a go-to without its byte,
// 0x87 above 100, 0x81 another command), then the travel.
bool MotorCommand(ZcbSim &sim, const SimDevice &device, const ReceivedFrame &request)
{
    SimClusterRequest asked;
    if (!ReadClusterRequest(request, asked) || asked.cluster != kClusterWindowCovering)
        return false;
    if (sim.AnswersWithheldFor(request.msg_id))
        return true;
    const uint8_t current = HeldByte(device, asked.ep, kClusterWindowCovering, kAttrLiftPercentage);
    uint8_t       own     = kSimStatusSuccess;
    uint8_t       target  = current;
    switch (asked.command)
    {
    case kCoveringUp:
        target = 0;
        break;
    case kCoveringDown:
        target = 100;
        break;
    case kCoveringStop:
        break;
    case kCoveringToPercentage:
        if (asked.payload.empty())
            own = kSimStatusMalformed;
        else if (asked.payload[0] > 100)
            own = kStatusInvalidValue;
        else
            target = asked.payload[0];
        break;
    default:
        own = kStatusUnsupCommand;
        break;
    }
    if (current == kNone && own == kSimStatusSuccess)
        own = kSimStatusUnsupAttribute;
    const uint8_t status = AnswerStatus(sim, device, request.msg_id, own);
    sim.Answer(
        request, kZcbMsg_uClusterCmdAck,
        [&](SimWriter &w) { w.U16(device.short_addr).U8(asked.ep).U16(kClusterWindowCovering); }, status);
    if (status != kSimStatusSuccess || own != kSimStatusSuccess)
        return true;
    if (asked.command == kCoveringStop)
        Change(sim, device.ieee, asked.ep, kClusterWindowCovering, kAttrLiftPercentage, current, true,
               device.report_delay_ms);
    else
        Travel(sim, device.ieee, asked.ep, target);
    return true;
}

void MakeMotor(SimDevice &d)
{
    Profile(d, "curtainmotor", "ZVCM0811", kRouter, kCapRouter, kPowerMains);
    d.endpoints  = {Ep(1, 0x0202, {0x0000, 0x0102})};
    d.attributes = {};
    HoldValue(d, 1, kClusterWindowCovering, kAttrLiftPercentage, kTypeUint8, 0, 1);
    HoldValue(d, 1, kClusterWindowCovering, kAttrCoveringMode, kTypeBitmap8, 0x02, 1); // no limit points yet
    HoldValue(d, 1, kClusterOnOff, kAttrOnOff, kTypeEnum8, kModeStopped, 1);
    d.state = HeldState{};
}

// Limit points set: bit 1 of the mode cleared, reported.
void SetLimit(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t>, std::vector<uint8_t> &reply)
{
    const uint64_t mode = HeldOr(device, 1, kClusterWindowCovering, kAttrCoveringMode);
    AcceptIf(reply, mode != kNone && Change(sim, device.ieee, 1, kClusterWindowCovering, kAttrCoveringMode,
                                            mode & ~uint64_t{0x02}, true, device.report_delay_ms));
}

void Reverse(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t>, std::vector<uint8_t> &reply)
{
    const uint64_t mode = HeldOr(device, 1, kClusterWindowCovering, kAttrCoveringMode);
    AcceptIf(reply, mode != kNone && Change(sim, device.ieee, 1, kClusterWindowCovering, kAttrCoveringMode,
                                            mode ^ 0x01, true, device.report_delay_ms));
}

std::vector<uint8_t> MotorStatus(const SimDevice &d)
{
    return {0x00, HeldByte(d, 1, kClusterWindowCovering, kAttrLiftPercentage)};
}

constexpr SimOodRow kMotorPrivate[] = {
    {priv::kOpcodeStatus, PrivateStatusQuery},
    {kOpcodeSetLimit, SetLimit},
    {kOpcodeReverse, Reverse},
};

// ---- valves ----

inline constexpr SimEffect kCloseOnly[] = {effects::Fixed(kClusterOnOff, kOnOffOff, kAttrOnOff, 0)};
constexpr std::span<const SimEffect> kGasEffects[]   = {kCloseOnly};
constexpr std::span<const SimEffect> kWaterEffects[] = {kOnOffEffects};

void MakeValve(SimDevice &d, const char *type, const char *model)
{
    Profile(d, type, model, kRouter, kCapRouter, kPowerMains);
    d.endpoints  = {Ep(1, 0x0042, {0x0000, 0x0006})};
    d.attributes = {};
    HoldValue(d, 1, kClusterOnOff, kAttrOnOff, kTypeBoolean, 1, 1);
    HoldValue(d, 1, priv::kCluster, priv::kAttrNoDisturb, kTypeUint8, 0, 1);
    d.state = HeldState{};
}

void MakeGas(SimDevice &d) { MakeValve(d, "gasvalve", "ZVGV0901"); }

void MakeWater(SimDevice &d)
{
    MakeValve(d, "watervalve", "ZVWV0951");
    HoldValue(d, 1, priv::kCluster, kAttrPowerMemory, kTypeUint8, 0, 1);
}

std::vector<uint8_t> GasStatus(const SimDevice &d)
{
    return {0x00, HeldByte(d, 1, kClusterOnOff, kAttrOnOff), NoDisturbFlag(d)};
}

std::vector<uint8_t> WaterStatus(const SimDevice &d)
{
    return {0x00, HeldByte(d, 1, kClusterOnOff, kAttrOnOff), NoDisturbFlag(d),
            HeldByte(d, 1, priv::kCluster, kAttrPowerMemory)};
}

void PowerMemory(ZcbSim &sim, const SimDevice &device, uint8_t, std::span<const uint8_t> data,
                 std::vector<uint8_t> &reply)
{
    AcceptIf(reply, data.size() == 1 && data[0] <= 1 &&
                        Change(sim, device.ieee, 1, priv::kCluster, kAttrPowerMemory, data[0], true,
                               device.report_delay_ms));
}

constexpr SimOodRow kGasPrivate[] = {
    {priv::kOpcodeStatus, PrivateStatusQuery},
    {priv::kOpcodeNoDisturb, HeldNoDisturb},
};
constexpr SimOodRow kWaterPrivate[] = {
    {priv::kOpcodeStatus, PrivateStatusQuery},
    {kOpcodePowerMemory, PowerMemory},
    {priv::kOpcodeNoDisturb, HeldNoDisturb},
};

// ---- scene panel ----

void MakeScenePanel(SimDevice &d)
{
    Profile(d, "scenepanel3", "ZVSP0703", kEndDevice, kCapSleepy, kPowerBattery);
    d.endpoints  = {Ep(1, 0x0004, {0x0000, 0x0001, 0x0006})};
    d.attributes = {};
    HoldValue(d, 1, kClusterPower, kAttrBattery, kTypeUint8, 180, 1);
    HoldValue(d, 1, kClusterOnOff, kAttrOnOff, kTypeUint8, 0, 1);
    HoldValue(d, 1, priv::kCluster, priv::kAttrNoDisturb, kTypeUint8, 0, 1);
    d.state = HeldState{};
}

std::vector<uint8_t> SceneStatus(const SimDevice &d)
{
    return {0x00, NoDisturbFlag(d), kNone, kNone, kNone, kNone, HeldByte(d, 1, kClusterPower, kAttrBattery)};
}

constexpr SimOodRow kScenePrivate[] = {
    {priv::kOpcodeStatus, PrivateStatusQuery},
    {priv::kOpcodeNoDisturb, HeldNoDisturb},
};

// ---- rows ----

constexpr SimCommand kMotorCommands[] = {
    {kZcbMsg_dClusterCmdReq, MotorCommand},
    {kZcbMsg_dOodCmdReq, PrivateCommand},
};
constexpr SimCommand kPrivateOnly[] = {
    {kZcbMsg_dOodCmdReq, PrivateCommand},
};

std::string Describe(const SimDevice &d)
{
    std::string text;
    for (const SimAttribute &a : d.attributes)
    {
        char one[40];
        snprintf(one, sizeof one, "%s%u/%04x/%04x=%llu", text.empty() ? "" : ", ", a.ep, a.cluster, a.attribute,
                 static_cast<unsigned long long>(HeldNumber(a)));
        text += one;
    }
    return text;
}

constexpr SimFamily kPanel2 = HeldFamily("curtain2", "two-channel curtain panel (router)", 100, MakePanel2,
                                         kPanelPrivate, kPanelEffectTables, kPanelWritable, PanelStatus, Describe);
constexpr SimFamily kPanel1 = HeldFamily("curtain1", "one-channel curtain panel (router)", 101, MakePanel1,
                                         kPanelPrivate, kPanelEffectTables, kPanelWritable, PanelStatus, Describe);
constexpr SimFamily kMotor = PrivateFamily("curtainmotor", "motorised curtain with a lift percentage (router)", 102,
                                            MakeMotor, kMotorCommands, kMotorPrivate, MotorStatus, Describe);
constexpr SimFamily kGas   = HeldFamily("gasvalve", "gas valve manipulator, closes only (router)", 103, MakeGas,
                                       kGasPrivate, kGasEffects, {}, GasStatus, Describe);
constexpr SimFamily kWater = HeldFamily("watervalve", "water valve with power memory (router)", 104, MakeWater,
                                       kWaterPrivate, kWaterEffects, {}, WaterStatus, Describe);
constexpr SimFamily kScenePanel =
    PrivateFamily("scenepanel3", "three-key scene panel (sleepy end device, battery)", 105, MakeScenePanel,
                  kPrivateOnly, kScenePrivate, SceneStatus, Describe);

const SimFamilyRegistration kRegisteredPanel2{kPanel2};
const SimFamilyRegistration kRegisteredPanel1{kPanel1};
const SimFamilyRegistration kRegisteredMotor{kMotor};
const SimFamilyRegistration kRegisteredGas{kGas};
const SimFamilyRegistration kRegisteredWater{kWater};
const SimFamilyRegistration kRegisteredScenePanel{kScenePanel};

} // namespace

int32_t MoveCurtainMotor(ZcbSim &sim, uint64_t ieee, uint8_t percent)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return kZ3ErrNotFound;
    if (device.product_type != "curtainmotor" || percent > 100)
        return kZ3ErrInvalidArg;
    return Travel(sim, ieee, 1, percent) ? kZ3Ok : kZ3ErrInvalidArg;
}

int32_t PressSceneKey(ZcbSim &sim, uint64_t ieee, uint8_t key)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return kZ3ErrNotFound;
    if (device.product_type != "scenepanel3" || key < 1 || key > 3)
        return kZ3ErrInvalidArg;
    return Change(sim, ieee, 1, kClusterOnOff, kAttrOnOff, kFirstKey + key - 1u) ? kZ3Ok : kZ3ErrInvalidArg;
}

int32_t ReportBatteryLevel(ZcbSim &sim, uint64_t ieee, uint8_t half_percent)
{
    SimDevice device;
    if (!sim.FindDeviceByIeee(ieee, device))
        return kZ3ErrNotFound;
    return Change(sim, ieee, 1, kClusterPower, kAttrBattery, half_percent) ? kZ3Ok : kZ3ErrInvalidArg;
}

} // namespace zcbsim
