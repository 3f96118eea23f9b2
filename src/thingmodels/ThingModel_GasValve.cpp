// Gas valve: see ThingModel_GasValve.hpp.
#include "thingmodels/ThingModel_GasValve.hpp"

#include <cstring>

#include "runtime/Result.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "zigbee/Attributes.hpp"

namespace {

constexpr const char *kModel        = "GasValve";
constexpr uint8_t     kValveEp      = 1;
constexpr uint8_t     kOnOffOff     = 0x00;
// Milliseconds that kZSS_OnOff is given to wait for the device's answer to the close command.
constexpr int32_t     kCloseWaitMs  = 2000;

// The single no-disturb row means kTM_AttrUpdateByTable stores no property but the no-disturb one
// from incoming records.
constexpr TmAttrRow kAttrs[] = {kTM_NoDisturbAttrRow};

} // namespace

int32_t kTM_AttrUpdate_GasValve(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    return kTM_AttrUpdateByTable(kModel, kAttrs, device, record, out);
}

int32_t kTM_Service_GasValve(LogicDevice *device, const char *method, const cJSON *, cJSON *replyData,
                             PendingReply *pending)
{
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return kZ3ErrMissingArg;
    // Any other method returns 0 without touching the device or replyData.
    if (strcmp(method, "thing.service.closeGasValve") != 0)
        return kZ3Ok;
    // The confirmation expected is On/Off 0: the valve closed.
    return kZSS_OnOff(device->short_addr, kValveEp, kOnOffOff, kCloseWaitMs, true, {nullptr, pending});
}

int32_t kTM_OodMsg_GasValve(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *)
{
    if (device == nullptr || batch == nullptr || message == nullptr)
        return kZ3ErrInvalidArg;
    // The message's content is never read; only the presence checks above decide between -201 and
    // the cache refresh.
    return kTM_OodRefresh(device);
}

int32_t kTM_SceneAction_GasValve(LogicDevice *, const char *propertyName, uint8_t, const char *, SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    // The endpoint argument is ignored: the action always lands on endpoint 1, with cluster 0xFFFF
    // as the gateway models use for a property kept in no ZCL scene.
    out->endpoint   = kValveEp;
    out->cluster_id = 0xFFFF;
    return kZ3Ok;
}
