// Curtain: see ThingModel_Curtain.hpp. One attribute table for both variants; the
// service, OOD and scene-action tables come twice, the motor's and the panel's.
#include "thingmodels/ThingModel_Curtain.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "runtime/FieldReader.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr const char *kModel           = "Curtain";
constexpr uint16_t    kAttrOnTime      = 0x4001; // On/Off: the travel time, tenths of a second
constexpr uint16_t    kAttrLift        = 0x0008; // Window Covering: lift percentage
constexpr uint16_t    kAttrCoveringMode = 0x0017;
constexpr uint8_t     kCoverUp         = 0x00;
constexpr uint8_t     kCoverDown       = 0x01;
constexpr uint8_t     kCoverStop       = 0x02;
constexpr uint8_t     kCoverToLift     = 0x05;
constexpr uint8_t     kLiftUnknown     = 102; // what a motor reports before it knows its limits
constexpr uint8_t     kModeStopped     = 2;
constexpr uint8_t     kOpcodeSetLimit  = 0x01;
constexpr uint8_t     kOpcodeReverse   = 0x02;
constexpr uint8_t     kMotorChannel    = 1;
constexpr int32_t     kPanelWaitMs     = 1500;
constexpr int32_t     kMotorWaitMs     = 1000;
constexpr int32_t     kPrivateWaitMs   = 2000;
constexpr uint8_t     kAbsent          = 0xFF;

bool IsMotor(const LogicDevice &device) { return kTM_PidIn(kTM_Pid_CurtainMotor, device.product_id); }

// ---- slot 1 ----

bool ValueMode(const AttrRecord &record, double &value)
{
    if (record.value[0] > kModeStopped)
        return false;
    value = record.value[0];
    return true;
}

// A level report means the motor stopped where it is.
bool ValueStopped(const AttrRecord &, double &value)
{
    value = kModeStopped;
    return true;
}

bool ValueTripTime(const AttrRecord &record, double &value)
{
    value = (record.value[0] << 8 | record.value[1]) / 10;
    return true;
}

bool ValuePosition(const AttrRecord &record, double &value)
{
    if (record.value[0] == kLiftUnknown)
        return false;
    value = record.value[0];
    return true;
}

// A position within the travel also says the motor is not driving on its own command
// any more: the operation mode is 2.
bool ValueStoppedAt(const AttrRecord &record, double &value)
{
    if (record.value[0] > 100)
        return false;
    value = kModeStopped;
    return true;
}

// Bit 1 of the Window Covering Mode is the calibration mode: limit points are set
// while it is clear.
bool ValueRouteState(const AttrRecord &record, double &value)
{
    value = (record.value[0] & 0x02) == 0 ? 1 : 0;
    return true;
}

// Both properties of a record are written and either change is posted: a curtain
// travelling reports new positions while its operation mode stays 2, and a route-state
// change can come alone.
constexpr TmAttrPart kCoveringModeParts[] = {{"WorkMode", kTM_ValueByte, 1, {0, 0}}};
constexpr TmAttrPart kPositionParts[]     = {{"OperationMode", ValueStoppedAt}};

constexpr TmAttrRow kAttrs[] = {
    {kClusterOnOff, kAttrOnTime, "TripTime", ValueTripTime, 1, true, kTM_Pid_CurtainPlain},
    {kClusterOnOff, 0x0000, "OperationMode", ValueMode, 1, true, kTM_Pid_CurtainPlain},
    {kClusterLevel, 0x0000, "OperationMode", ValueStopped, 1, true, kTM_Pid_CurtainPlain},
    {kClusterCovering, kAttrCoveringMode, "RouteState", ValueRouteState, 1, false, {}, false, {}, {},
     kCoveringModeParts},
    {kClusterCovering, kAttrLift, "Position", ValuePosition, 1, false, {}, false, {}, {}, kPositionParts},
    kTM_NoDisturbAttrRow,
};

// ---- the motor's private requests ----

int32_t MotorRequest(const LogicDevice &device, uint8_t opcode, int32_t refused)
{
    char    text[kZcbDriAnswerSize] = {};
    int32_t ret = kZSS_OodCmd(device.short_addr, kOodAnyId, kMotorChannel, opcode, {}, nullptr, text,
                              kPrivateWaitMs, false);
    if (ret != kZ3Ok)
    {
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
        return ret;
    }
    PayloadReader reader(text); // status:short:channel:opcode:data
    uint8_t       status = 0, channel = 0, answered = 0;
    uint16_t      short_addr = 0;
    uint8_t       data[kOodDataSize];
    size_t        count = 0;
    reader.U8(status);
    reader.U16(short_addr);
    reader.U8(channel);
    reader.U8(answered);
    reader.Bytes(data, sizeof data, count);
    if (!reader.ok() || count == 0)
    {
        // An answer that says nothing is not a success.
        Z3LOG(9, "curtain request %02x: answer of %04x without its status(%d)!!\r\n", opcode, device.short_addr,
              reader.error());
        return kZ3ErrFieldsMissing;
    }
    if (short_addr != device.short_addr || answered != opcode)
    {
        Z3LOG(9, "curtain request %02x to %04x answered for %04x/%02x!!\r\n", opcode, device.short_addr, short_addr,
              answered);
        return kZ3ErrJson;
    }
    if (status != 0 || data[0] != 0)
    {
        Z3LOG(9, "curtain request %02x refused by %04x(%02x/%02x)!!\r\n", opcode, device.short_addr, status,
              data[0]);
        return refused;
    }
    return kZ3Ok;
}

// ---- slot 2, panel ----

bool AcceptMode(double value) { return value == 0 || value == 1 || value == kModeStopped; }
// Whole seconds that still fit 16 bits once in tenths.
bool AcceptTripTime(double value)
{
    return value >= 0 && value <= kTM_CurtainTripTimeMax && value == std::floor(value);
}

uint8_t CoverCommand(double mode) { return mode == 0 ? kCoverDown : mode == 1 ? kCoverUp : kCoverStop; }

int32_t PanelMode(TmCall &call, uint8_t endpoint, double value)
{
    return kZSS_WindowCovering(call.device->short_addr, endpoint, CoverCommand(value), {}, kPanelWaitMs, true,
                               {call.batch, call.pending});
}

int32_t PanelTripTime(TmCall &call, uint8_t endpoint, double value)
{
    const auto   tenths = static_cast<uint16_t>(value * 10);
    ZssAttrValue plan;
    plan.attribute_id = kAttrOnTime;
    plan.type         = kZclUint16;
    plan.value[0]     = static_cast<uint8_t>(tenths >> 8);
    plan.value[1]     = static_cast<uint8_t>(tenths);
    return kZSS_WriteAttr(call.device->short_addr, endpoint, 1, kClusterOnOff, plan, kPanelWaitMs, true,
                          {call.batch, call.pending});
}

// The result of the no-disturb member of the property.set running on this thread.
thread_local int32_t tPanelNoDisturb = kZ3Ok;

int32_t PanelNoDisturb(TmCall &call, uint8_t, double value)
{
    tPanelNoDisturb = kZSS_OodSetFlag(call.device->short_addr, value != 0 ? 1 : 0, kPanelWaitMs, true, nullptr,
                                      call.pending);
    return tPanelNoDisturb;
}

int32_t GetMode(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData)
{
    return kTM_ReadAttribute(call, endpoint, kClusterOnOff, 0x0000, kTM_ValueByte, identifier, replyData);
}

int32_t GetTripTime(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData)
{
    return kTM_ReadAttribute(call, endpoint, kClusterOnOff, kAttrOnTime, ValueTripTime, identifier, replyData);
}

constexpr TmSetRow kPanelSets[] = {
    {"OperationMode", 1, AcceptMode, PanelMode},     {"TripTime", 1, AcceptTripTime, PanelTripTime},
    {"OperationMode_1", 1, AcceptMode, PanelMode},   {"OperationMode_2", 2, AcceptMode, PanelMode},
    {"TripTime_1", 1, AcceptTripTime, PanelTripTime}, {"TripTime_2", 2, AcceptTripTime, PanelTripTime},
    {"NoDisturbMode", 1, kTM_AcceptFlag, PanelNoDisturb},
};
constexpr TmGetRow kPanelGets[] = {
    {"OperationMode", GetMode},
    {"TripTime", GetTripTime},
    kTM_NoDisturbGetRow,
};
constexpr TmServicePlan kPanelService = {kModel, kPanelSets, kPanelGets, nullptr};

// The panel's result: the no-disturb member's when it failed; otherwise the first
// failure of the others (its success never hides a command that did not go out).
int32_t PanelService(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                     PendingReply *pending)
{
    tPanelNoDisturb   = kZ3Ok;
    const int32_t ret = kTM_ServiceTemplate(kPanelService, device, method, params, replyData, pending);
    return tPanelNoDisturb != kZ3Ok ? tPanelNoDisturb : ret;
}

// ---- slot 2, motor ----

bool AcceptPercent(double value) { return value >= 0 && value <= 100 && value == std::floor(value); }
bool AcceptRouteState(double value) { return value == 1; }
bool AcceptWorkMode(double value) { return value == 0 || value == 1 || value == 3; }

int32_t MotorMode(TmCall &call, uint8_t endpoint, double value)
{
    return kZSS_WindowCovering(call.device->short_addr, endpoint, CoverCommand(value), {}, kMotorWaitMs, false,
                               {call.batch, nullptr});
}

int32_t MotorPosition(TmCall &call, uint8_t endpoint, double value)
{
    const uint8_t lift = static_cast<uint8_t>(value);
    return kZSS_WindowCovering(call.device->short_addr, endpoint, kCoverToLift, std::span<const uint8_t>(&lift, 1),
                               kMotorWaitMs, false, {call.batch, nullptr});
}

int32_t MotorRouteState(TmCall &call, uint8_t, double)
{
    const int32_t ret = kTM_CurtainSetLimit(*call.device);
    if (ret != kZ3Ok)
        Z3LOG(9, "WindowCovering Set LimitPoint err(%d).\n", ret);
    return ret;
}

int32_t MotorWorkMode(TmCall &call, uint8_t, double)
{
    const int32_t ret = kTM_CurtainReverse(*call.device);
    if (ret != kZ3Ok)
        Z3LOG(9, "WindowCovering Reverse err(%d).\n", ret);
    return ret;
}

int32_t GetPosition(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData)
{
    return kTM_ReadAttribute(call, endpoint, kClusterCovering, kAttrLift, kTM_ValueByte, identifier, replyData);
}

int32_t MotorMethods(TmCall &call, const char *method, const cJSON *, cJSON *)
{
    if (strcmp(method, "thing.service.setLimitedPoint") == 0 || strcmp(method, "thing.service.resetLimitedPoint") == 0)
        return kTM_CurtainSetLimit(*call.device);
    if (strcmp(method, "thing.service.reverse") == 0)
        return kTM_CurtainReverse(*call.device);
    return kZ3ErrNotSupported;
}

constexpr TmSetRow kMotorSets[] = {
    {"OperationMode", 1, AcceptMode, MotorMode},
    {"Position", 1, AcceptPercent, MotorPosition},
    {"RouteState", 1, AcceptRouteState, MotorRouteState},
    {"WorkMode", 1, AcceptWorkMode, MotorWorkMode},
};
constexpr TmGetRow kMotorGets[] = {
    {"OperationMode", GetMode},
    {"Position", GetPosition},
};
constexpr TmServicePlan kMotorService = {kModel, kMotorSets, kMotorGets, MotorMethods};

// ---- slot 3 ----

void PutPanelChannel(AttrBatch &batch, const OodMessage &message, uint8_t ep, size_t mode_at, size_t trip_at)
{
    uint8_t value = 0;
    if (kTM_OodByte(message, mode_at, value) && value != kAbsent)
    {
        // 3 is the panel's own word for a stopped motor.
        const uint8_t mode = value == 3 ? kModeStopped : value;
        kZ3IgnoreResult(kZSS_AttrAppendValue(batch, ep, kClusterOnOff, 0x0000, kZclBoolean, mode));
    }
    if (kTM_OodByte(message, trip_at, value) && value != kAbsent)
        kZ3IgnoreResult(kZSS_AttrAppendValue(batch, ep, kClusterOnOff, kAttrOnTime, kZclUint16, value * 10u));
}

// Status: the records taken from the bytes that came go through the attribute update,
// then every endpoint is posted. The attribute update's result, 0 without records.
int32_t StatusDone(TmOodContext &context)
{
    int32_t ret = kZ3Ok;
    if (context.batch.entry_count > 0)
        ret = kTM_FeedAttributes(context.batch);
    kZ3IgnoreResult(kTM_OodRefresh(&context.device)); // always 0
    return ret;
}

// 00 | mode1 trip1 | mode2 trip2 | no-disturb  (0xFF: no such value)
int32_t PanelStatus(TmOodContext &context)
{
    context.batch.entry_count = 0;
    PutPanelChannel(context.batch, context.message, 1, 1, 2);
    PutPanelChannel(context.batch, context.message, 2, 3, 4);
    uint8_t flag = 0;
    if (kTM_OodByte(context.message, 5, flag) && flag <= 1)
        kZ3IgnoreResult(kZSS_AttrAppendValue(context.batch, 1, kPrivateCluster, kPrivateAttrNoDisturb, kZclUint8,
                                             flag));
    return StatusDone(context);
}

// 00 | position
int32_t MotorStatus(TmOodContext &context)
{
    context.batch.entry_count = 0;
    uint8_t lift = 0;
    if (kTM_OodByte(context.message, 1, lift) && lift <= 100)
        kZ3IgnoreResult(kZSS_AttrAppendValue(context.batch, 1, kClusterCovering, kAttrLift, kZclUint8, lift));
    return StatusDone(context);
}

constexpr TmOodHandler kPanelOod[] = {
    kTM_OodRefreshRow,
    {kOodOpcodeStatus, PanelStatus},
};
constexpr TmOodHandler kMotorOod[] = {
    kTM_OodRefreshRow,
    {kOodOpcodeStatus, MotorStatus},
};

// ---- slot 5 ----

constexpr const char *kPanelSceneBases[] = {"OperationMode"};

// A whole decimal number of the value text; false for anything else.
bool SceneNumber(const char *valueText, long &out)
{
    if (valueText == nullptr)
        return false;
    const std::string_view text(valueText, strnlen(valueText, 16));
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// The motor compares names whole: "OperationMode" 0 or 1 is its On/Off, "Position" a
// lift percentage 0-100 (another number would be cut to a byte and send the curtain
// elsewhere).
int32_t MotorScene(const char *propertyName, uint8_t endpoint, const char *valueText, SceneExtField *out)
{
    const std::string_view name(propertyName, strnlen(propertyName, 32));
    long                   value = 0;
    if (!SceneNumber(valueText, value))
        return kZ3Ok;
    if (name == "OperationMode" && (value == 0 || value == 1))
        out->cluster_id = kClusterOnOff;
    else if (name == "Position" && value >= 0 && value <= 100)
        out->cluster_id = kClusterCovering;
    else
        return kZ3Ok;
    out->endpoint = endpoint;
    out->length   = 1;
    out->data[0]  = static_cast<uint8_t>(value);
    return kZ3Ok;
}

} // namespace

int32_t kTM_CurtainSetLimit(const LogicDevice &device)
{
    return MotorRequest(device, kOpcodeSetLimit, kZ3ErrThread);
}

int32_t kTM_CurtainReverse(const LogicDevice &device) { return MotorRequest(device, kOpcodeReverse, kZ3ErrStatus); }

int32_t kTM_AttrUpdate_Curtain(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    return kTM_AttrUpdateByTable(kModel, kAttrs, device, record, out);
}

int32_t kTM_Service_Curtain(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                            PendingReply *pending)
{
    if (device != nullptr && IsMotor(*device))
        return kTM_ServiceTemplate(kMotorService, device, method, params, replyData, pending);
    return PanelService(device, method, params, replyData, pending);
}

int32_t kTM_OodMsg_Curtain(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply)
{
    if (device != nullptr && IsMotor(*device))
        return kTM_OodDispatch(kMotorOod, device, batch, message, reply);
    return kTM_OodDispatch(kPanelOod, device, batch, message, reply);
}

int32_t kTM_SceneAction_Curtain(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                const char *valueText, SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    if (device != nullptr && IsMotor(*device))
        return MotorScene(propertyName, endpoint, valueText, out);
    return kTM_SceneActionOnOff(kPanelSceneBases, true, propertyName, endpoint, valueText, out);
}
