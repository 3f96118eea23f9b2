// IAS zone sensors: see ThingModel_IASZone.hpp. Every property lives on the record's
// endpoint; private messages speak for endpoint 1.
#include "thingmodels/ThingModel_IASZone.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelCache.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

// IAS zone sensor model whose behaviour is chosen per product: ClassOf maps the product id to a
// class using the lists in the header. Attribute records become the class's alarm property, the
// tamper latch DismantleState, Battery, NoDisturbMode and, on the alarm module, ModuleType.
// ZoneStatus picks the class's flag bit through ClassProperty, and Fold merges the results of its
// writes. Status and ReadStatus unpack OOD status messages into a batch of the same attribute
// records that devices report. Only the alarm module offers services: ModuleType is set by a
// deferred OOD command, and one status query reads both AlarmState and ModuleType.
constexpr const char *kModel               = "IASZone";
constexpr uint16_t    kClusterPower        = 0x0001;
constexpr uint16_t    kAttrBatteryVoltage  = 0x0020;
constexpr uint16_t    kAttrBatteryPercent  = 0x0021;
constexpr uint16_t    kClusterIasZone      = 0x0500;
constexpr uint16_t    kAttrZoneStatus      = 0x0002;
constexpr uint16_t    kAttrModuleType      = 0x0010;
// The ZCL type id used for the zone status records built here.
constexpr uint8_t     kZclBitmap16         = 0x19;
constexpr uint8_t     kOpcodeModuleType    = 0x10;
constexpr int32_t     kModuleTypeWaitMs    = 2000;
// The alarm bits of the zone status flags. SOS products use kBitAlarm2, and every other class uses
// kBitAlarm1.
constexpr uint8_t     kBitAlarm1           = 0x01;
constexpr uint8_t     kBitAlarm2           = 0x02;
// The tamper bit. Once it is seen, DismantleState is set to 1 and nothing here resets it.
constexpr uint8_t     kBitTamper           = 0x04;

// The sensor classes and the property their zone status's alarm bit stands for.
enum class IasClass : uint8_t
{
    kNone,
    kSos,
    kSosVoltage,
    kMotion,
    kWater,
    kGas,
    kSmoke,
    kContact,
    kAlarmModule,
};

// The first list that holds pid decides, in the order below. A pid in none of them gives kNone,
// which the OOD handlers refuse as another product.
IasClass ClassOf(uint32_t pid)
{
    if (kTM_PidIn(kTM_Pid_IasSos, pid))
        return IasClass::kSos;
    if (kTM_PidIn(kTM_Pid_IasSosVoltage, pid))
        return IasClass::kSosVoltage;
    if (kTM_PidIn(kTM_Pid_IasMotion, pid))
        return IasClass::kMotion;
    if (kTM_PidIn(kTM_Pid_IasWater, pid))
        return IasClass::kWater;
    if (kTM_PidIn(kTM_Pid_IasGas, pid))
        return IasClass::kGas;
    if (kTM_PidIn(kTM_Pid_IasSmoke, pid))
        return IasClass::kSmoke;
    if (kTM_PidIn(kTM_Pid_IasContact, pid))
        return IasClass::kContact;
    if (kTM_PidIn(kTM_Pid_IasAlarmModule, pid))
        return IasClass::kAlarmModule;
    return IasClass::kNone;
}

// Both SOS variants share SosState and the momentary alarm reset in kTM_AttrUpdate_IASZone.
bool IsSos(IasClass c) { return c == IasClass::kSos || c == IasClass::kSosVoltage; }

// The class property and the zone-status bit it is written from; null for a product
// outside every class.
const char *ClassProperty(IasClass c, uint8_t &bit)
{
    // bit is set on every path, even when the function returns null.
    bit = kBitAlarm1;
    switch (c)
    {
    case IasClass::kSos:
    case IasClass::kSosVoltage:
        bit = kBitAlarm2;
        return "SosState";
    case IasClass::kMotion:
        return "MotionAlarmState";
    case IasClass::kWater:
        return "WaterSensorState";
    case IasClass::kGas:
        return "GasSensorState";
    case IasClass::kSmoke:
        return "SmokeSensorState";
    case IasClass::kContact:
        return "ContactState";
    case IasClass::kAlarmModule:
        return "AlarmState";
    case IasClass::kNone:
        break;
    }
    return nullptr;
}

// The voltage (units of 100 mV) as the half percent the battery stands for.
uint8_t VoltageToHalfPercent(uint8_t volts)
{
    // There are only three steps: 2.8 V gives 66 (33%), 2.9 V gives 133 (66.5%), and 3.0 V and
    // above give 200 (100%); below 2.8 V gives 2 (1%).
    if (volts > 30)
        return 200;
    if (volts < 28)
        return 2;
    return volts == 28 ? 66 : volts == 29 ? 133 : 200;
}

// Folds one write's result into the record's: the first failure, else any change.
void Fold(int32_t &changed, int32_t ret)
{
    // An error overrides an earlier change but never an earlier error: a change followed by an
    // error leaves the error, and an error followed by a change also leaves the error.
    if (ret < 0 && changed >= 0)
        changed = ret;
    else if (ret == kZ3PropertyChanged && changed == kZ3Ok)
        changed = kZ3PropertyChanged;
}

int32_t ZoneStatus(cJSON *endpoint, IasClass c, const AttrRecord &record)
{
    // kZSS_AttrValueSize gives the byte size of the record's type; any size other than 2 leaves
    // every property as it is.
    if (kZSS_AttrValueSize(record.type, {}) != 2)
        return kZ3Ok; // not a 16-bit status: nothing to read the flags from
    // The flags are taken from value[1] alone.
    const uint8_t flags   = record.value[1];
    int32_t       changed = kZ3Ok;
    // The tamper state is posted when it changes, even when the alarm bit did not.
    if ((flags & kBitTamper) != 0)
        Fold(changed, SetNumberProperty(endpoint, "DismantleState", 1, 1, true));
    uint8_t     bit      = 0;
    const char *property = ClassProperty(c, bit);
    if (property != nullptr)
        Fold(changed, SetNumberProperty(endpoint, property, (flags & bit) != 0 ? 1 : 0, 1, true));
    return changed;
}

// ---- slot 2: the alarm module ----

bool AcceptAnyNumber(double value) { return std::isfinite(value); }

// The module type through OOD 0x10, confirmed as the private attribute 0x0010.
int32_t SetModuleType(TmCall &call, uint8_t, double value)
{
    // Any nonzero value, 0.5 included, selects type 1.
    const uint8_t type    = value != 0 ? 1 : 0;
    const uint8_t data[2] = {type, 0x01};
    // The record expected back as confirmation: ModuleType on endpoint 1 with the new type.
    AttrRecord    confirm{};
    confirm.ep           = 1;
    confirm.cluster_id   = kPrivateCluster;
    confirm.attribute_id = kAttrModuleType;
    confirm.type         = kZclUint8;
    confirm.value[0]     = type;
    return kTM_OodDeferred(call, 1, kOpcodeModuleType, data, confirm, kModuleTypeWaitMs);
}

// The status query answers as the module's own status report does: module type in
// data[1], alarm state in data[3]. Both are fed back and the one asked for answered.
int32_t GetModuleStatus(TmCall &call, uint8_t, const char *identifier, cJSON *replyData)
{
    uint8_t answer[2 + kOodDataSize];
    size_t  got = 0;
    // The answer begins with two length bytes, most significant first, followed by the data.
    int32_t ret = kZSS_OodGet(call.device->short_addr, answer, sizeof answer, &got, kTmReadWaitMs);
    if (ret != kZ3Ok)
        return ret;
    const size_t count = got >= 2 ? static_cast<size_t>(answer[0] << 8 | answer[1]) : 0;
    // came never exceeds what actually arrived: a length of 9 in a 6-byte answer counts as 4 data
    // bytes.
    const size_t came  = got >= 2 ? std::min(count, got - 2) : 0;
    // Fewer than 4 data bytes, or a module type other than 0 or 1, refuses the query.
    if (came < 4 || answer[2 + 1] > 1)
    {
        Z3LOG(9, "alarm module %04x status: %zu of 4 bytes, module type %u!!\r\n", call.device->short_addr, came,
              came >= 2 ? answer[3] : 0xFFu);
        return kZ3ErrFieldsMissing;
    }
    const uint8_t module_type = answer[2 + 1];
    // Any nonzero state byte counts as 1.
    const uint8_t state       = answer[2 + 3] != 0 ? 1 : 0;
    AttrBatch     batch       = kZSS_NewBatch(call.device->short_addr);
    // The state goes in as zone status 0 or 1. ZoneStatus reads that through kBitAlarm1, the alarm
    // module's bit, into AlarmState.
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, 1, kClusterIasZone, kAttrZoneStatus, kZclBitmap16, state));
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, 1, kPrivateCluster, kAttrModuleType, kZclUint8, module_type));
    kZ3IgnoreResult(kTM_FeedAttributes(batch));
    // Only the first 10 characters are compared; any other identifier is answered with the module
    // type.
    const bool is_state = strncmp(identifier, "AlarmState", 10) == 0;
    cJSON_AddNumberToObject(replyData, identifier, is_state ? state : module_type);
    return kZ3Ok;
}

constexpr TmSetRow kSets[] = {
    {"ModuleType", 1, AcceptAnyNumber, SetModuleType},
};
// Both rows share one query, so a get of either property feeds both.
constexpr TmGetRow kGets[] = {
    {"AlarmState", GetModuleStatus},
    {"ModuleType", GetModuleStatus},
};
constexpr TmServicePlan kService = {kModel, kSets, kGets, nullptr};

// ---- slot 3 ----

// Bytes 0..n of a status as they arrived; has[i] false for the bytes that did not.
struct Status
{
    // Nine bytes cover the longest layout read here, which is the smoke sensor's byte 8.
    uint8_t d[9]   = {};
    bool    has[9] = {};
    explicit Status(const OodMessage &message)
    {
        for (size_t i = 0; i < std::size(d); ++i)
            has[i] = kTM_OodByte(message, i, d[i]);
    }
    // Flag accepts only 0 or 1; Byte accepts anything but 0xFF, which marks no value.
    bool Flag(size_t i) const { return has[i] && d[i] <= 1; }
    bool Byte(size_t i) const { return has[i] && d[i] != 0xFF; }
    // Millivolts most significant first at i, i+1.
    bool MilliVolts(size_t i, uint16_t &out) const
    {
        // Both bytes must have arrived.
        if (!has[i] || !has[i + 1])
            return false;
        out = static_cast<uint16_t>(d[i] << 8 | d[i + 1]);
        return true;
    }
};

void AppendZone(AttrBatch &batch, uint8_t flags)
{
    // A one-byte value written as a bitmap16 zone status, which ZoneStatus reads back.
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, 1, kClusterIasZone, kAttrZoneStatus, kZclBitmap16, flags));
}

void AppendByte(AttrBatch &batch, uint16_t cluster, uint16_t attribute, uint8_t value)
{
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, 1, cluster, attribute, kZclUint8, value));
}

// One class's status message into records: a record only from bytes that arrived.
void ReadStatus(IasClass c, const Status &s, AttrBatch &batch)
{
    uint16_t mv = 0;
    switch (c)
    {
    case IasClass::kSos:
        // Byte 1 goes into BatteryVoltage and byte 2 into the percentage attribute, each taken as
        // it came unless it is 0xFF.
        if (s.Byte(1))
            AppendByte(batch, kClusterPower, kAttrBatteryVoltage, s.d[1]);
        if (s.Byte(2))
            AppendByte(batch, kClusterPower, kAttrBatteryPercent, s.d[2]);
        // The alarm needs byte 3 to be 0 or 1 and byte 4 to be present; a nonzero byte 4 raises
        // kBitAlarm2, which becomes SosState.
        if (s.Flag(3) && s.has[4])
            AppendZone(batch, s.d[4] != 0 ? kBitAlarm2 : 0);
        break;
    case IasClass::kSosVoltage:
        if (s.MilliVolts(2, mv))
            kTM_AppendBatteryMillivolts(batch, mv);
        if (s.Byte(4))
            AppendZone(batch, s.d[4] != 0 ? 0x40 : 0);
        break;
    case IasClass::kWater:
        // The status is whole only with the tamper flag and the battery-low byte.
        if (s.has[1] && s.has[4])
        {
            uint8_t flags = 0;
            if (s.Flag(1))
                flags |= static_cast<uint8_t>(s.d[1] << 2);
            if (s.Byte(4) && s.d[4] != 0)
                flags |= 0x40;
            // Flags of 0 are still appended once both bytes came, so a whole status also clears
            // WaterSensorState.
            AppendZone(batch, flags);
        }
        if (s.MilliVolts(2, mv))
            kTM_AppendBatteryMillivolts(batch, mv);
        break;
    case IasClass::kSmoke:
        // Bytes 2, 3 and 4 become bits 0x01, 0x04 and 0x08: values 1, 0 and 1 give 0x09, a smoke
        // alarm without tamper.
        if (s.has[2] && s.has[3] && s.has[4] && s.has[8])
        {
            uint8_t flags = 0;
            if (s.Flag(2))
                flags |= static_cast<uint8_t>(s.d[2] << 0);
            if (s.Flag(3))
                flags |= static_cast<uint8_t>(s.d[3] << 2);
            if (s.Flag(4))
                flags |= static_cast<uint8_t>(s.d[4] << 3);
            if (s.Byte(8) && s.d[8] != 0)
                flags |= 0x40;
            AppendZone(batch, flags);
        }
        // Here the millivolts come least significant first: 0xB8, 0x0B give 3000 mV.
        if (s.has[5] && s.has[6])
            kTM_AppendBatteryMillivolts(batch, static_cast<uint16_t>(s.d[5] | s.d[6] << 8));
        // Byte 7 is a whole percent, which kTM_AppendBatteryPercent doubles.
        if (s.Byte(7))
            kTM_AppendBatteryPercent(batch, s.d[7]);
        break;
    case IasClass::kMotion:
        // A byte 1 of 1 becomes 0x04.
        if (s.Flag(1))
            AppendZone(batch, static_cast<uint8_t>(s.d[1] << 2));
        if (s.MilliVolts(2, mv))
            kTM_AppendBatteryMillivolts(batch, mv);
        // Byte 4 is the no-disturb flag, and byte 5 goes into the percentage attribute as it came.
        if (s.Flag(4))
            AppendByte(batch, kPrivateCluster, kPrivateAttrNoDisturb, s.d[4]);
        if (s.Byte(5))
            AppendByte(batch, kClusterPower, kAttrBatteryPercent, s.d[5]);
        break;
    case IasClass::kContact:
        if (s.Flag(1))
            AppendZone(batch, s.d[1]);
        if (s.MilliVolts(2, mv))
            kTM_AppendBatteryMillivolts(batch, mv);
        break;
    case IasClass::kAlarmModule:
        // Byte 3 is the alarm state and lands on kBitAlarm1; byte 1 is the module type.
        if (s.Flag(3))
            AppendZone(batch, s.d[3]);
        if (s.Flag(1))
            AppendByte(batch, kPrivateCluster, kAttrModuleType, s.d[1]);
        break;
    // No gas status bytes are read here, because StatusMessage refreshes a gas sensor instead.
    case IasClass::kGas:
    case IasClass::kNone:
        break;
    }
}

int32_t StatusMessage(TmOodContext &context)
{
    const IasClass c = ClassOf(context.device.product_id);
    if (c == IasClass::kNone)
        return kZ3ErrOtherProduct;
    // A gas sensor's status is answered with a refresh, and its bytes are not read.
    if (c == IasClass::kGas)
        return kTM_OodRefresh(&context.device);
    ReadStatus(c, Status(context.message), context.batch);
    return kTM_OodStatusDone(&context.device, &context.batch);
}

int32_t RefreshMessage(TmOodContext &context)
{
    if (ClassOf(context.device.product_id) == IasClass::kNone)
        return kZ3ErrOtherProduct;
    return kTM_OodRefresh(&context.device);
}

constexpr TmOodHandler kOod[] = {
    {kOodOpcodeRefresh, RefreshMessage},
    {kOodOpcodeStatus, StatusMessage},
};

} // namespace

int32_t kTM_BatteryPercentUpdate(cJSON *endpointObject, const AttrRecord &record)
{
    // A half value of 200 posts Battery 100 and 133 posts 66.5; 201 and above leave Battery as it
    // was.
    const uint8_t half = record.value[0];
    if (half > kTM_BatteryHalfPercentMax)
        return kZ3Ok;
    return SetNumberProperty(endpointObject, "Battery", half * 0.5, 10, false);
}

void kTM_AppendBatteryPercent(AttrBatch &batch, uint8_t percent)
{
    // Doubled into the attribute's byte, a value above 100 would wrap into a wrong one.
    if (percent <= kTM_BatteryHalfPercentMax / 2)
        AppendByte(batch, kClusterPower, kAttrBatteryPercent, static_cast<uint8_t>(percent * 2));
}

void kTM_AppendBatteryMillivolts(AttrBatch &batch, uint16_t millivolts)
{
    // Integer division: 2950 mV gives 29, that is 2.9 V.
    const unsigned volts = millivolts / 100u;
    if (volts <= 0xFF) // 0xFFFF is no voltage; nothing above 25.5 V fits the attribute
        AppendByte(batch, kClusterPower, kAttrBatteryVoltage, static_cast<uint8_t>(volts));
}

int32_t kTM_AttrUpdate_IASZone(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    int32_t result   = kZ3Ok;
    cJSON  *endpoint = kTM_AttrUpdateStart(kModel, device, record, out, result);
    if (endpoint == nullptr)
        return result;
    const IasClass c = ClassOf(device->product_id);
    // SOS buttons and motion sensors tell an alarm as a moment: it ends with the next
    // record, whatever it is, and that end alone is not posted.
    if (IsSos(c))
        kZ3IgnoreResult(SetNumberProperty(endpoint, "SosState", 0, 1, true));
    else if (c == IasClass::kMotion)
        kZ3IgnoreResult(SetNumberProperty(endpoint, "MotionAlarmState", 0, 1, true));

    // A copy, so a voltage can be rewritten as a percentage record without touching the caller's
    // record.
    AttrRecord r = *record;
    if (r.cluster_id == kClusterPower && r.attribute_id == kAttrBatteryVoltage)
    {
        // Voltage from any other product is dropped and Battery stays unchanged.
        if (!kTM_PidIn(kTM_Pid_IasBatteryVoltage, device->product_id))
            return kZ3Ok;
        Z3LOG(2, "Battery Voltage (%d)\r\n ", r.value[0]);
        r.attribute_id = kAttrBatteryPercent;
        // For example, 29 (2.9 V) becomes 133, which then posts Battery 66.5 below.
        r.value[0]     = VoltageToHalfPercent(r.value[0]);
        Z3LOG(2, "Battery Percentage(%d)\r\n", r.value[0]);
    }
    if (r.cluster_id == kClusterPower && r.attribute_id == kAttrBatteryPercent)
        return kTM_BatteryPercentUpdate(endpoint, r);
    if (r.cluster_id == kClusterIasZone && r.attribute_id == kAttrZoneStatus)
        return ZoneStatus(endpoint, c, r);
    // NoDisturbMode is taken for every class.
    if (r.cluster_id == kPrivateCluster && r.attribute_id == kPrivateAttrNoDisturb)
    {
        double value = 0;
        return kTM_Value01(r, value) ? SetNumberProperty(endpoint, "NoDisturbMode", value, 1, true) : kZ3Ok;
    }
    // ModuleType is taken only from the alarm module; other classes drop the record.
    if (c == IasClass::kAlarmModule && r.cluster_id == kPrivateCluster && r.attribute_id == kAttrModuleType)
    {
        double value = 0;
        return kTM_Value01(r, value) ? SetNumberProperty(endpoint, "ModuleType", value, 1, true) : kZ3Ok;
    }
    return kZ3Ok;
}

int32_t kTM_Service_IASZone(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                            PendingReply *pending)
{
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    // Only the alarm module has services, so every other product is refused here.
    if (ClassOf(device->product_id) != IasClass::kAlarmModule)
        return kZ3ErrOtherProduct;
    return kTM_ServiceTemplate(kService, device, method, params, replyData, pending);
}

int32_t kTM_OodMsg_IASZone(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply)
{
    // A product outside every class is refused before any dispatch.
    if (device != nullptr && message != nullptr && ClassOf(device->product_id) == IasClass::kNone)
        return kZ3ErrOtherProduct;
    // Opcodes without a row: the SOS button posts its snapshot, the others nothing.
    if (device != nullptr && batch != nullptr && message != nullptr && message->opcode != kOodOpcodeStatus &&
        message->opcode != kOodOpcodeRefresh)
        return ClassOf(device->product_id) == IasClass::kSos ? kTM_OodRefresh(device) : kZ3Ok;
    // With any argument null, control falls through to kTM_OodDispatch.
    return kTM_OodDispatch(kOod, device, batch, message, reply);
}

int32_t kTM_SceneAction_IASZone(LogicDevice *, const char *propertyName, uint8_t, const char *, SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    out->endpoint   = 1;
    out->cluster_id = 0xFFFF; // a sensor holds no scene
    return kZ3Ok;
}
