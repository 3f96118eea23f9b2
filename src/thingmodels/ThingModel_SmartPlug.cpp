// Smart plug: see ThingModel_SmartPlug.hpp. Everything lives on endpoint 1.
#include "thingmodels/ThingModel_SmartPlug.hpp"

#include "runtime/Result.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr const char *kModel           = "SmartPlugv";
constexpr uint16_t    kClusterMetering = 0x0702;
constexpr uint16_t    kClusterMeasure  = 0x0B04;
constexpr uint16_t    kAttrEnergy      = 0x0000;
constexpr uint16_t    kAttrActivePower = 0x050B;
// Sent to the plug to reset the energy meter.
constexpr uint8_t     kOpcodeResetMeter = 0x01;
// Received from the plug when it reports an overload; it is handled by Overload.
constexpr uint8_t     kOpcodeOverload   = 0x03;
constexpr uint8_t     kAlarmOverload    = 9;
// Time given to the deferred reset before it is settled, in milliseconds.
constexpr int32_t     kResetWaitMs      = 1000;

// ---- slot 1 ----

constexpr TmAttrRow kAttrs[] = {
    {kClusterOnOff, 0x0000, "PowerSwitch", kTM_Value01, 1, false, {}},
    {kClusterMetering, kAttrEnergy, "Electric", kTM_ValueEnergy, 100, false, {}},
    {kClusterMeasure, kAttrActivePower, "Power", kTM_ValueU16, 100, false, {}},
    kTM_NoDisturbAttrRow,
};

// ---- slot 2 ----

// The meter can only be reset: 0 (below 0.001) is the one value an energy count takes.
// A reset loses the count for good, so any other value refuses the request.
bool AcceptMeterReset(double value) { return value >= 0 && value < 0.001; }

// The meter reset: the OOD request, confirmed as Electric = 0.
int32_t SetElectric(TmCall &call, uint8_t endpoint, double)
{
    // The set value is not used: AcceptMeterReset has already limited it to zero. The record gives
    // endpoint, cluster, attribute and the 48-bit type of the metering count, so the confirmed
    // value has the same shape as a metering report.
    AttrRecord zero{};
    zero.ep           = endpoint;
    zero.cluster_id   = kClusterMetering;
    zero.attribute_id = kAttrEnergy;
    zero.type         = kZclUint48;
    return kTM_OodDeferred(call, 1, kOpcodeResetMeter, {}, zero, kResetWaitMs);
}

int32_t GetElectric(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData)
{
    // Converted with kTM_ValueEnergy, the same converter the slot 1 row uses, so a read and a
    // report give the same number.
    return kTM_ReadAttribute(call, endpoint, kClusterMetering, kAttrEnergy, kTM_ValueEnergy, identifier, replyData);
}

int32_t GetActivePower(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData)
{
    // kTM_ValueU16 matches the Power row of kAttrs.
    return kTM_ReadAttribute(call, endpoint, kClusterMeasure, kAttrActivePower, kTM_ValueU16, identifier, replyData);
}

// Only "Electric" has an acceptor; any value it refuses never reaches SetElectric.
constexpr TmSetRow kSets[] = {
    kTM_OnOffSetRow("PowerSwitch", 1, false),
    {"Electric", 1, AcceptMeterReset, SetElectric},
    kTM_NoDisturbSetRow,
};
constexpr TmGetRow kGets[] = {
    {"PowerSwitch", kTM_GetOnOff},
    {"Electric", GetElectric},
    {"Power", GetActivePower},
    kTM_NoDisturbGetRow,
};
constexpr TmServicePlan kService = {kModel, kSets, kGets, nullptr};

// ---- slot 3 ----

// The status report: data[1] relay, data[2..5] energy (the low four bytes of the 48-bit
// count), data[6..7] active power, data[10] no-disturb mode. A field that did not
// arrive is not recorded.
void ReadStatus(const OodMessage &message, AttrBatch &batch)
{
    // Bytes 0 to 10 are read one by one, and has[] records which ones arrived, so a short message
    // still yields the fields it fully holds.
    uint8_t d[11];
    bool    has[11];
    for (size_t i = 0; i < std::size(d); ++i)
        has[i] = kTM_OodByte(message, i, d[i]);
    // The relay is recorded only for 0 or 1.
    if (has[1] && d[1] <= 1)
        kZ3IgnoreResult(kZSS_AttrAppendValue(batch, 1, kClusterOnOff, 0x0000, kZclBoolean, d[1]));
    if (has[2] && has[3] && has[4] && has[5])
    {
        // The two leading zero bytes fill the top of the 48-bit count; data[2..5] follow in the
        // order they arrive.
        const uint8_t energy[6] = {0, 0, d[2], d[3], d[4], d[5]};
        kZ3IgnoreResult(kZSS_AttrAppend(batch, 1, kClusterMetering, kAttrEnergy, kZclUint48, energy));
    }
    if (has[6] && has[7])
    {
        const uint8_t power[2] = {d[6], d[7]};
        // Both power bytes must be present, or no power is recorded.
        kZ3IgnoreResult(kZSS_AttrAppend(batch, 1, kClusterMeasure, kAttrActivePower, kZclInt16, power));
    }
    // data[10] is the no-disturb mode, recorded only as 0 or 1.
    if (has[10] && d[10] <= 1)
        kZ3IgnoreResult(kZSS_AttrAppendValue(batch, 1, kPrivateCluster, kPrivateAttrNoDisturb, kZclUint8, d[10]));
}

// Turns data[0] and data[1] into the status of an overload alarm. The alarm's endpoint is the
// message channel.
int32_t Overload(TmOodContext &context)
{
    const LogicDevice &device  = context.device;
    const OodMessage  &message = context.message;
    uint8_t hi = 0, lo = 0;
    int32_t ret = kZ3ErrInvalidArg;
    // A message shorter than two bytes raises no alarm and returns kZ3ErrInvalidArg, but the
    // refresh below still runs.
    if (kTM_OodByte(message, 0, hi) && kTM_OodByte(message, 1, lo))
    {
        DeviceEventRecord alarm;
        alarm.endpoint     = message.channel;
        alarm.short_addr   = device.short_addr;
        alarm.alarm_id     = kAlarmOverload;
        // High byte first: 0x01 and 0xF4 give an alarm status of 0x01F4.
        alarm.alarm_status = static_cast<uint16_t>(hi << 8 | lo);
        ret                = kTM_PushEvent(kZssEvent_Alarm, alarm);
    }
    kZ3IgnoreResult(kTM_OodRefresh(&device)); // always 0
    return ret;
}

int32_t Status(TmOodContext &context)
{
    ReadStatus(context.message, context.batch);
    // Unlike the scene panel, the result of kTM_OodStatusDone is returned to the dispatcher.
    return kTM_OodStatusDone(&context.device, &context.batch);
}

// kTM_OodDispatch picks the handler by opcode: refresh, overload 0x03 or the status report.
constexpr TmOodHandler kOod[] = {
    kTM_OodRefreshRow,
    {kOpcodeOverload, Overload},
    {kOodOpcodeStatus, Status},
};

// Only "PowerSwitch" can be a scene action; it is passed with false, as in its set row.
constexpr const char *kSceneBases[] = {"PowerSwitch"};

} // namespace

int32_t kTM_AttrUpdate_SmartPlug(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    return kTM_AttrUpdateByTable(kModel, kAttrs, device, record, out);
}

int32_t kTM_Service_SmartPlug(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                              PendingReply *pending)
{
    return kTM_ServiceTemplate(kService, device, method, params, replyData, pending);
}

int32_t kTM_OodMsg_SmartPlug(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply)
{
    return kTM_OodDispatch(kOod, device, batch, message, reply);
}

int32_t kTM_SceneAction_SmartPlug(LogicDevice *, const char *propertyName, uint8_t endpoint, const char *valueText,
                                  SceneExtField *out)
{
    // The device pointer is not used: every plug gets the same mapping.
    return kTM_SceneActionOnOff(kSceneBases, false, propertyName, endpoint, valueText, out);
}
