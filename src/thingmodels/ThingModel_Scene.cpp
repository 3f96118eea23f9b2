// Scene panel: see ThingModel_Scene.hpp.
#include "thingmodels/ThingModel_Scene.hpp"

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr const char *kModel          = "Scene";
constexpr uint8_t     kPanelEp        = 1;
constexpr uint16_t    kClusterPower   = 0x0001;
constexpr uint16_t    kAttrBattery    = 0x0021; // BatteryPercentageRemaining, half percent
constexpr uint8_t     kFirstKey       = 0x80;
constexpr uint8_t     kKeys           = 3;
constexpr uint8_t     kUnknownScene   = 255;
constexpr uint8_t     kAbsent         = 0xFF;

// ---- slot 1 ----

bool ValueBattery(const AttrRecord &record, double &value)
{
    // Raw values above 200 (more than 100 percent in half-percent steps) yield no value, so the
    // record is not turned into a Battery property.
    if (record.value[0] > 200)
        return false;
    // The raw byte is in half percent: 150 becomes 75.0 and 200 becomes 100.0.
    value = record.value[0] * 0.5;
    return true;
}

// Rows that kTM_AttrUpdateByTable matches against every record that kTM_AttrUpdate_Scene does not
// route to KeyPress.
constexpr TmAttrRow kAttrs[] = {
    {kClusterPower, kAttrBattery, "Battery", ValueBattery, 10, false, {}},
    kTM_NoDisturbAttrRow,
};

// A key of a three-key panel: 0x80, 0x81, 0x82 are scenes 1 to 3.
uint8_t SceneOfKey(uint8_t value)
{
    // Only the three key codes map to a scene: 0x81 gives 2 and 0x82 gives 3, while 0x7F or 0x83
    // give kUnknownScene. The upper bound is kFirstKey + kKeys = 0x83, computed as int.
    return value >= kFirstKey && value < kFirstKey + kKeys ? static_cast<uint8_t>(value - kFirstKey + 1)
                                                          : kUnknownScene;
}

// Reached only for On/Off attribute 0 reports from three-key products, so the key press becomes an
// event instead of a PowerSwitch property.
int32_t KeyPress(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    int32_t result = kZ3Ok;
    // The press stops here only when the start step gives no snapshot and also reports an error;
    // no snapshot with kZ3Ok still raises the event.
    if (kTM_AttrUpdateStart(kModel, device, record, out, result) == nullptr && result != kZ3Ok)
        return result;
    DeviceEventRecord recall;
    recall.ieee_addr  = device->ieee_addr;
    // The event's endpoint field carries the scene number 1 to 3 (or 255), not the reporting
    // endpoint.
    recall.endpoint   = SceneOfKey(record->value[0]);
    recall.short_addr = device->short_addr;
    // The push result is returned to the caller as well as logged, so a failed recall shows up as
    // a failed attribute update.
    const int32_t ret = kTM_PushEvent(kZssEvent_SceneCall, recall);
    if (ret != kZ3Ok)
        Z3LOG(9, "scene recall of %04x not raised(%d)!!\r\n", device->short_addr, ret);
    return ret;
}

// ---- slot 2 ----

constexpr TmSetRow kSets[] = {kTM_NoDisturbSetRow};
constexpr TmGetRow kGets[] = {{"NoDisturbMode", kTM_NoDisturbGet}};
constexpr TmServicePlan kService = {kModel, kSets, kGets, nullptr};

// ---- slot 3 ----

// 00 ... data[6] battery on the battery panels; 00 no-disturb on the others. The
// records go through the attribute update and every endpoint is posted; the panel
// learns nothing from the result, so it is 0.
int32_t Status(TmOodContext &context)
{
    // Cleared first so the batch holds only what this status message carried.
    context.batch.entry_count = 0;
    uint8_t value = 0;
    // Which byte is read depends on the product: data[6] for the battery panels, data[1] for all
    // others.
    if (kTM_PidIn(kTM_Pid_ScenePanelBattery, context.device.product_id))
    {
        // A missing byte or 0xFF leaves the battery out of the batch.
        if (kTM_OodByte(context.message, 6, value) && value != kAbsent)
            kZ3IgnoreResult(kZSS_AttrAppendValue(context.batch, kPanelEp, kClusterPower, kAttrBattery, kZclUint8,
                                                 value));
    }
    else if (kTM_OodByte(context.message, 1, value) && value <= 1)
        kZ3IgnoreResult(kZSS_AttrAppendValue(context.batch, kPanelEp, kPrivateCluster, kPrivateAttrNoDisturb,
                                             kZclUint8, value));
    kZ3IgnoreResult(kTM_OodStatusDone(&context.device, &context.batch)); // logged where it failed
    return kZ3Ok;
}

constexpr TmOodHandler kOod[] = {
    kTM_OodRefreshRow,
    {kOodOpcodeStatus, Status},
};

} // namespace

int32_t kTM_AttrUpdate_Scene(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    // A null device or record skips KeyPress and goes to the table update; On/Off reports from
    // other products are table rows like any other.
    if (device != nullptr && record != nullptr && record->cluster_id == kClusterOnOff &&
        record->attribute_id == 0x0000 && kTM_PidIn(kTM_Pid_ScenePanel3Key, device->product_id))
        return KeyPress(device, record, out);
    return kTM_AttrUpdateByTable(kModel, kAttrs, device, record, out);
}

int32_t kTM_Service_Scene(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                          PendingReply *pending)
{
    return kTM_ServiceTemplate(kService, device, method, params, replyData, pending);
}

int32_t kTM_OodMsg_Scene(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply)
{
    return kTM_OodDispatch(kOod, device, batch, message, reply);
}

// Every property name gets endpoint 1 with cluster 0xFFFF; the device, endpoint and value text are
// not read.
int32_t kTM_SceneAction_Scene(LogicDevice *, const char *propertyName, uint8_t, const char *, SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    out->endpoint   = kPanelEp;
    out->cluster_id = 0xFFFF;
    return kZ3Ok;
}
