// Sirens: see ThingModel_IASWD.hpp. The siren is addressed on endpoint 1.
#include "thingmodels/ThingModel_IASWD.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelCache.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "thingmodels/ThingModel_IASZone.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

// Siren model. kTM_AttrUpdate_IASWD turns attribute records into the endpoint's AlarmState,
// Volume, AlarmDuration and Battery properties, and saves the two settings with the device when
// they change. property.set checks every field first, then sends a warning start or stop and feeds
// the resulting attribute values as one batch through kTM_FeedAttributes. kTM_SirenAlarm starts
// the siren from the cached settings when another device raises an alarm. OOD status messages are
// unpacked into a batch of the same records. Volume and duration live in the endpoint cache, and
// each start reads them from there.
constexpr const char *kModel              = "IASWD";
constexpr uint16_t    kClusterPower       = 0x0001;
constexpr uint16_t    kAttrBatteryPercent = 0x0021;
constexpr uint16_t    kAttrAlarmState     = 0x1001;
constexpr uint16_t    kAttrVolume         = 0x1002;
constexpr uint16_t    kAttrAlarmDuration  = 0x1003;
// The wait passed with each start or stop that property.set sends; kTM_SirenAlarm passes 0
// instead.
constexpr int32_t     kWarningWaitMs      = 2000;
constexpr uint8_t     kModeStop           = 0;
constexpr uint8_t     kModeEmergency      = 2;
// The highest siren level. Set refuses a larger Volume, and CachedStart clamps a larger cached one
// to this.
constexpr uint8_t     kVolumeMax          = 3;

// The only properties kTM_SaveSirenSettings keeps in each endpoint object when it saves the
// device.
constexpr const char *kSettings[] = {"Volume", "AlarmDuration"};

// A setting written from a record; saved with the device when it changed.
int32_t Setting(LogicDevice *device, cJSON *endpoint, const char *name, double value)
{
    // An unchanged value or a failed write returns here as it is, without a save, so a repeated
    // report costs nothing.
    const int32_t ret = SetNumberProperty(endpoint, name, value, 1, true);
    if (ret != kZ3PropertyChanged)
        return ret;
    const int32_t saved = kTM_SaveSirenSettings(device);
    // A failed save is only logged. The cache already holds the new value, so the caller still
    // sees a change.
    if (saved != kZ3Ok)
        Z3LOG(9, "siren(%016llX) settings not saved (%d)!!\r\n", static_cast<unsigned long long>(device->ieee_addr),
              saved);
    return kZ3PropertyChanged;
}

// The cached volume and duration of endpoint 1; false when either is missing.
bool CachedStart(const LogicDevice &device, uint8_t &level, uint16_t &duration)
{
    // Defaults come first, so a missing or negative cached value leaves level 3 and 180 s for the
    // caller.
    level                   = kTM_SirenDefaultVolume;
    duration                = kTM_SirenDefaultDuration;
    const cJSON *endpoint   = cJSON_GetObjectItemCaseSensitive(device.prop.get(), "1");
    const cJSON *volume     = cJSON_GetObjectItemCaseSensitive(endpoint, "Volume");
    const cJSON *alarm_time = cJSON_GetObjectItemCaseSensitive(endpoint, "AlarmDuration");
    const bool   has_volume = cJSON_IsNumber(volume) && volume->valuedouble >= 0;
    const bool   has_time   = cJSON_IsNumber(alarm_time) && alarm_time->valuedouble >= 0;
    if (has_volume)
        level = static_cast<uint8_t>(std::min<double>(volume->valuedouble, kVolumeMax));
    if (has_time)
        duration = static_cast<uint16_t>(std::min<double>(alarm_time->valuedouble, 0xFFFF));
    // True only when both values came from the cache; on false, level and duration still hold
    // usable defaults.
    return has_volume && has_time;
}

void AppendAlarmState(AttrBatch &batch, uint8_t on)
{
    // An enum8 record on endpoint 1 of the private cluster, the attribute that
    // kTM_AttrUpdate_IASWD reads back into AlarmState.
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, 1, kPrivateCluster, kAttrAlarmState, kZclEnum8, on));
}

// ---- slot 2 ----

bool IsIntegerIn(const cJSON *item, double low, double high)
{
    // A JSON bool counts as 0 or 1, so true and false pass only for a range that covers both.
    if (cJSON_IsBool(item))
        return low <= 0 && high >= 1;
    // Fractions, infinities and NaN fail. For Volume, 2.5 or 4 is refused and 3 passes.
    return cJSON_IsNumber(item) && std::isfinite(item->valuedouble) && item->valuedouble >= low &&
           item->valuedouble <= high && item->valuedouble == std::trunc(item->valuedouble);
}

// Called only after IsIntegerIn accepted the item, so the item is a bool or a finite number here.
double NumberOf(const cJSON *item) { return cJSON_IsBool(item) ? (cJSON_IsTrue(item) ? 1 : 0) : item->valuedouble; }

// property.set: the settings are checked whole before anything is sent. A failed
// start or stop leaves the settings of the same request unapplied.
int32_t Set(LogicDevice *device, const cJSON *params, PendingReply *pending)
{
    if (!cJSON_IsObject(params))
        return kZ3ErrInvalidArg;
    const cJSON *no_disturb = cJSON_GetObjectItemCaseSensitive(params, "NoDisturbMode");
    const cJSON *alarm      = cJSON_GetObjectItemCaseSensitive(params, "AlarmState");
    const cJSON *volume     = cJSON_GetObjectItemCaseSensitive(params, "Volume");
    const cJSON *duration   = cJSON_GetObjectItemCaseSensitive(params, "AlarmDuration");
    // A request that names none of the four properties is refused like a malformed one.
    if (no_disturb == nullptr && alarm == nullptr && volume == nullptr && duration == nullptr)
        return kZ3ErrInvalidArg;
    // Every field is checked before anything is sent, so one bad value such as Volume 4 refuses
    // the whole request and nothing changes.
    if ((no_disturb != nullptr && !IsIntegerIn(no_disturb, 0, 1)) || (alarm != nullptr && !IsIntegerIn(alarm, 0, 1)) ||
        (volume != nullptr && !IsIntegerIn(volume, 0, kVolumeMax)) ||
        (duration != nullptr && !IsIntegerIn(duration, 0, 0xFFFF)))
    {
        Z3LOG(9, "siren(%016llX) set refused: a value out of range!!\r\n",
              static_cast<unsigned long long>(device->ieee_addr));
        return kZ3ErrInvalidArg;
    }
    AttrBatch batch  = kZSS_NewBatch(device->short_addr);
    // Bundles the device, the pending reply and the shared batch for kTM_NoDisturbSet.
    TmCall    call   = {device, pending, &batch};
    int32_t   result = kZ3Ok;
    if (no_disturb != nullptr)
        result = kTM_NoDisturbSet(call, 1, NumberOf(no_disturb));
    // Each later step runs only while result is still kZ3Ok, so a failed NoDisturbMode write also
    // drops the alarm, volume and duration.
    if (alarm != nullptr && result == kZ3Ok)
    {
        const bool on = NumberOf(alarm) != 0;
        if (on)
        {
            uint8_t  level = 0;
            uint16_t time  = 0;
            // The start reads the cache before the batch below is fed, so a Volume or
            // AlarmDuration sent in the same request applies from the next start on.
            kZ3IgnoreResult(CachedStart(*device, level, time)); // the defaults stand in
            result = kZSS_StartWarning(device->short_addr, 1, kModeEmergency, 1, level, time, kWarningWaitMs, false);
        }
        else
            result = kZSS_StartWarning(device->short_addr, 1, kModeStop, 0, 0, 0, kWarningWaitMs, false);
        // AlarmState is recorded only when the start or stop command was accepted.
        if (result == kZ3Ok)
            AppendAlarmState(batch, on ? 1 : 0);
    }
    // Volume and AlarmDuration are not sent to the siren. They become private-cluster records in
    // the batch, in the same form as a report from the device.
    if (volume != nullptr && result == kZ3Ok)
        kZ3IgnoreResult(kZSS_AttrAppendValue(batch, 1, kPrivateCluster, kAttrVolume, kZclUint8,
                                             static_cast<uint64_t>(NumberOf(volume))));
    if (duration != nullptr && result == kZ3Ok)
        kZ3IgnoreResult(kZSS_AttrAppendValue(batch, 1, kPrivateCluster, kAttrAlarmDuration, kZclUint16,
                                             static_cast<uint64_t>(NumberOf(duration))));
    // An empty batch, for example after a failed start, is not fed.
    if (batch.entry_count > 0)
        kZ3IgnoreResult(kTM_FeedAttributes(batch)); // stores the settings and saves them
    // The result of the first failing step, else kZ3Ok; the feed's own result never changes it.
    return result;
}

constexpr TmGetRow      kGets[]  = {kTM_NoDisturbGetRow};
// The template answers property.get for NoDisturbMode only. There are no set rows, because Set
// handles property.set itself.
constexpr TmServicePlan kService = {kModel, {}, kGets, nullptr};

// ---- slot 3 ----

int32_t Status(TmOodContext &context)
{
    const TmReader reader = TmReader::Of(context.message);
    // The bytes of the status message; has[i] stays false for each byte the message did not carry.
    uint8_t        d[8]   = {};
    bool           has[8] = {};
    for (size_t i = 0; i < std::size(d); ++i)
        has[i] = reader.At(i, d[i]);
    // Byte 1 is the alarm state, taken only as 0 or 1.
    if (has[1] && d[1] <= 1)
        AppendAlarmState(context.batch, d[1]);
    // Bytes 4 and 5 are millivolts, most significant first: 0x0B, 0xB8 give 3000 mV, which is
    // appended as 30.
    if (has[4] && has[5])
        kTM_AppendBatteryMillivolts(context.batch, static_cast<uint16_t>(d[4] << 8 | d[5]));
    // 0xFF in byte 6 means there is no percentage.
    if (has[6] && d[6] != 0xFF)
        kTM_AppendBatteryPercent(context.batch, d[6]);
    // Byte 7 is the no-disturb flag, taken only as 0 or 1.
    if (has[7] && d[7] <= 1)
        kZ3IgnoreResult(
            kZSS_AttrAppendValue(context.batch, 1, kPrivateCluster, kPrivateAttrNoDisturb, kZclUint8, d[7]));
    return kTM_OodStatusDone(&context.device, &context.batch);
}

constexpr TmOodHandler kOod[] = {
    {kOodOpcodeStatus, Status},
};

} // namespace

int32_t kTM_SaveSirenSettings(const LogicDevice *device) { return kTM_SaveDeviceKeeping(device, kSettings); }

int32_t kTM_AttrUpdate_IASWD(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    int32_t result   = kZ3Ok;
    // Gives the record's endpoint object, or null with result set for the caller to return.
    cJSON  *endpoint = kTM_AttrUpdateStart(kModel, device, record, out, result);
    if (endpoint == nullptr)
        return result;
    // Volume is reseeded with the default before each record when it is not a number, so a later
    // start always finds one.
    if (!cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(endpoint, "Volume")))
    {
        cJSON_DeleteItemFromObjectCaseSensitive(endpoint, "Volume"); // null or not a number
        kZ3IgnoreResult(SetNumberProperty(endpoint, "Volume", kTM_SirenDefaultVolume, 1, false));
    }
    if (record->cluster_id == kPrivateCluster && record->attribute_id == kAttrAlarmState)
    {
        double on = 0; // sounding or silent: no other value is a state
        // kTM_Value01 rejects anything but 0 or 1, and such a record is dropped with kZ3Ok.
        return kTM_Value01(*record, on) ? SetNumberProperty(endpoint, "AlarmState", on, 1, true) : kZ3Ok;
    }
    if (record->cluster_id == kPrivateCluster && record->attribute_id == kAttrVolume)
        return Setting(device, endpoint, "Volume", record->value[0]);
    if (record->cluster_id == kPrivateCluster && record->attribute_id == kAttrAlarmDuration)
        return Setting(device, endpoint, "AlarmDuration", record->value[0] << 8 | record->value[1]);
    if (record->cluster_id == kClusterPower && record->attribute_id == kAttrBatteryPercent)
        return kTM_BatteryPercentUpdate(endpoint, *record);
    return kZ3Ok;
}

int32_t kTM_Service_IASWD(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                          PendingReply *pending)
{
    // params may be null here, because Set refuses anything that is not an object.
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    if (strcmp(method, "thing.service.property.set") == 0)
        return Set(device, params, pending);
    if (strcmp(method, "thing.service.property.get") == 0)
        return kTM_ServiceTemplate(kService, device, method, params, replyData, pending);
    return kZ3ErrNotSupported;
}

int32_t kTM_OodMsg_IASWD(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply)
{
    // Only the status opcode has a row in kOod.
    return kTM_OodDispatch(kOod, device, batch, message, reply);
}

int32_t kTM_SceneAction_IASWD(LogicDevice *, const char *propertyName, uint8_t, const char *, SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    out->endpoint   = 1;
    out->cluster_id = 0xFFFF; // the siren is started, never recalled
    return kZ3Ok;
}

int32_t kTM_SirenAlarm(LogicDevice *device, const cJSON *, cJSON *)
{
    if (device == nullptr)
        return kZ3ErrInvalidArg;
    uint8_t        level    = 0;
    uint16_t       duration = 0;
    // The start goes ahead even when cached is false, using the defaults that CachedStart left.
    const bool     cached   = CachedStart(*device, level, duration);
    // The answer is not examined: the request is only queued, so that a siren that does
    // not answer holds up nobody.
    Z3LOG(3, "siren(%016llX) started: level %u for %u s\r\n", static_cast<unsigned long long>(device->ieee_addr),
          level, duration);
    // A wait of 0, unlike the kWarningWaitMs that Set passes.
    const int32_t sent = kZSS_StartWarning(device->short_addr, 1, kModeEmergency, 1, level, duration, 0, false);
    if (sent != kZ3Ok)
        Z3LOG(9, "siren(%016llX) start not sent (%d)!!\r\n", static_cast<unsigned long long>(device->ieee_addr), sent);
    AttrBatch batch = kZSS_NewBatch(device->short_addr);
    // AlarmState 1 is fed even when the start was not sent, so the property follows the request
    // and not the siren's answer.
    AppendAlarmState(batch, 1);
    kZ3IgnoreResult(kTM_FeedAttributes(batch));
    // kZ3ErrNoHandler tells the caller that the defaults were used, although the siren was
    // started.
    return cached ? kZ3Ok : kZ3ErrNoHandler;
}
