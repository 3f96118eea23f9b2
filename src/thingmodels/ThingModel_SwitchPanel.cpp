// Switch panel: see ThingModel_SwitchPanel.hpp. The model is its tables; the shared
// pieces (ThingModelCache, ThingModelService, ThingModelPrivate) carry the rest.
#include "thingmodels/ThingModel_SwitchPanel.hpp"

#include "runtime/Result.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr const char *kModel = "SwitchPanel";

// ---- slot 1 ----

constexpr TmAttrRow kAttrs[] = {
    {kClusterOnOff, 0x0000, "PowerSwitch", kTM_Value01, 1, true, kTM_Pid_SwitchSingle},
    kTM_NoDisturbAttrRow,
};

// ---- slot 2 ----

constexpr TmSetRow kSets[] = {
    kTM_OnOffSetRow("PowerSwitch", 1, true),   kTM_OnOffSetRow("PowerSwitch_1", 1, true),
    kTM_OnOffSetRow("PowerSwitch_2", 2, true), kTM_OnOffSetRow("PowerSwitch_3", 3, true),
    kTM_OnOffSetRow("PowerSwitch_4", 4, true), kTM_NoDisturbSetRow,
};
// Only the unsuffixed "PowerSwitch" and the no-disturb mode have readers; the suffixed names are
// set only.
constexpr TmGetRow kGets[] = {
    {"PowerSwitch", kTM_GetOnOff},
    kTM_NoDisturbGetRow,
};
constexpr TmServicePlan kService = {kModel, kSets, kGets, nullptr};

// ---- slot 3 ----

void AddSwitch(AttrBatch &batch, uint8_t endpoint, uint8_t value)
{
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, endpoint, kClusterOnOff, 0x0000, kZclBoolean, value));
}

void AddNoDisturb(AttrBatch &batch, uint8_t value)
{
    // Only 0 or 1 become the no-disturb mode, always on endpoint 1.
    if (value <= 1)
        kZ3IgnoreResult(kZSS_AttrAppendValue(batch, 1, kPrivateCluster, kPrivateAttrNoDisturb, kZclUint8, value));
}

// The status report: data[1..4] are the relays and data[5] the no-disturb mode on the
// four-endpoint products; on the others the count says how many relays follow
// (0xFF: no such relay) and a fifth byte is the no-disturb mode.
void ReadStatus(const LogicDevice &device, const OodMessage &message, AttrBatch &batch)
{
    uint8_t value = 0;
    if (kTM_PidIn(kTM_Pid_SwitchOodFourEp, device.product_id))
    {
        // Four-endpoint products: data[1..4] go to endpoints 1 to 4. A missing byte skips only its
        // own endpoint.
        for (uint8_t ep = 1; ep <= 4; ++ep)
        {
            if (kTM_OodByte(message, ep, value))
                AddSwitch(batch, ep, value); // slot 1 ignores values above 1
        }
        if (kTM_OodByte(message, 5, value))
            AddNoDisturb(batch, value);
        return;
    }
    // On the other products the data length bounds the relays: endpoint ep is read only if
    // data[ep] exists. A length of 3 reads endpoints 1 and 2; a length of 5 reads 1 to 3 and takes
    // data[4] as the no-disturb mode.
    const size_t count = kTM_OodData(message).size();
    for (uint8_t ep = 1; ep <= 3 && count >= ep + 1u; ++ep)
    {
        // 0xFF marks a relay the product does not have, so it is left out.
        if (kTM_OodByte(message, ep, value) && value != 0xFF)
            AddSwitch(batch, ep, value);
    }
    if (count > 4 && kTM_OodByte(message, 4, value))
        AddNoDisturb(batch, value);
}

int32_t Status(TmOodContext &context)
{
    ReadStatus(context.device, context.message, context.batch);
    // The result of kTM_OodStatusDone is passed back to the dispatcher.
    return kTM_OodStatusDone(&context.device, &context.batch);
}

constexpr TmOodHandler kOod[] = {
    kTM_OodRefreshRow,
    {kOodOpcodeStatus, Status},
};

// The scene base name, passed with true like the On/Off set rows.
constexpr const char *kSceneBases[] = {"PowerSwitch"};

} // namespace

int32_t kTM_AttrUpdate_SwitchPanel(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    return kTM_AttrUpdateByTable(kModel, kAttrs, device, record, out);
}

int32_t kTM_Service_SwitchPanel(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                                PendingReply *pending)
{
    return kTM_ServiceTemplate(kService, device, method, params, replyData, pending);
}

int32_t kTM_OodMsg_SwitchPanel(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply)
{
    return kTM_OodDispatch(kOod, device, batch, message, reply);
}

int32_t kTM_SceneAction_SwitchPanel(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                    const char *valueText, SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    // Listed products get cluster 0xFFFF with no endpoint written. A null device skips this check
    // and takes the On/Off mapping.
    if (device != nullptr && kTM_PidIn(kTM_Pid_SwitchNoScene, device->product_id))
    {
        out->cluster_id = 0xFFFF;
        return kZ3Ok;
    }
    return kTM_SceneActionOnOff(kSceneBases, true, propertyName, endpoint, valueText, out);
}
