// Water valve: see ThingModel_WaterValve.hpp. Everything lives on endpoint 1.
#include "thingmodels/ThingModel_WaterValve.hpp"

#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelPrivate.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr const char *kModel           = "WaterValve";
constexpr uint8_t     kValveEp         = 1;
// Power-memory attribute id on the private cluster, shared by the attribute table, the
// confirmation record and the status report.
constexpr uint16_t    kAttrPowerMemory = 0xFFFD;
constexpr uint8_t     kOpcodePowerMemory = 0xFD;

// ---- slot 1 ----

constexpr TmAttrRow kAttrs[] = {
    {kClusterOnOff, 0x0000, "PowerSwitch", kTM_Value01, 1, false, {}},
    {kPrivateCluster, kAttrPowerMemory, "PowerMemory", kTM_Value01, 1, false, {}},
    kTM_NoDisturbAttrRow,
};

// ---- slot 2 ----

// The power-memory setting goes over the private cluster; the valve confirms it as
// its attribute 0xFCC0/0xFFFD.
int32_t SetPowerMemory(TmCall &call, uint8_t, double value)
{
    // Any nonzero value counts as on, so 0.5 or 2 sends 1.
    const uint8_t flag = value != 0 ? 1 : 0;
    // The attribute record the valve is expected to report back; as a uint8, only value[0] carries
    // the flag.
    AttrRecord    confirm{};
    confirm.ep           = kValveEp;
    confirm.cluster_id   = kPrivateCluster;
    confirm.attribute_id = kAttrPowerMemory;
    confirm.type         = kZclUint8;
    confirm.value[0]     = flag;
    // The one-byte flag goes out under opcode 0xFD, with the expected confirmation and the set
    // wait time passed along.
    const int32_t ret =
        kTM_OodDeferred(call, 1, kOpcodePowerMemory, std::span<const uint8_t>(&flag, 1), confirm, kTmSetWaitMs);
    // A failure is logged here and returned unchanged to the service caller.
    if (ret != kZ3Ok)
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
    return ret;
}

constexpr TmSetRow kSets[] = {
    kTM_OnOffSetRow("PowerSwitch", kValveEp, false),
    {"PowerMemory", kValveEp, kTM_AcceptFlag, SetPowerMemory},
    kTM_NoDisturbSetRow,
};
constexpr TmGetRow kGets[] = {
    {"PowerSwitch", kTM_GetOnOff},
    kTM_NoDisturbGetRow,
};
// Binds the model name to its set and get tables; the fourth table is absent.
constexpr TmServicePlan kService = {kModel, kSets, kGets, nullptr};

// ---- slot 3 ----

void PutFlag(TmOodContext &context, size_t at, uint16_t cluster, uint16_t attribute, uint8_t type)
{
    uint8_t value = 0;
    // A missing byte or a value above 1 skips only this attribute; the others are still appended.
    if (kTM_OodByte(context.message, at, value) && value <= 1)
        kZ3IgnoreResult(kZSS_AttrAppendValue(context.batch, kValveEp, cluster, attribute, type, value));
}

// 00 | switch | no-disturb | power memory
int32_t Status(TmOodContext &context)
{
    // Cleared first, so the batch holds only this report's attributes.
    context.batch.entry_count = 0;
    // Offsets follow the layout above: for a message 00 01 00 01, the switch is true, no-disturb
    // is 0 and power memory is 1.
    PutFlag(context, 1, kClusterOnOff, 0x0000, kZclBoolean);
    PutFlag(context, 2, kPrivateCluster, kPrivateAttrNoDisturb, kZclUint8);
    PutFlag(context, 3, kPrivateCluster, kAttrPowerMemory, kZclUint8);
    return kTM_OodStatusDone(&context.device, &context.batch);
}

// The valve's refresh request (0xCD) is not answered: its status reports carry it all.
constexpr TmOodHandler kOod[] = {
    {kOodOpcodeStatus, Status},
};

} // namespace

int32_t kTM_AttrUpdate_WaterValve(LogicDevice *device, const AttrRecord *record, SnapshotRef *out)
{
    return kTM_AttrUpdateByTable(kModel, kAttrs, device, record, out);
}

int32_t kTM_Service_WaterValve(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                               PendingReply *pending)
{
    return kTM_ServiceTemplate(kService, device, method, params, replyData, pending);
}

int32_t kTM_OodMsg_WaterValve(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply)
{
    return kTM_OodDispatch(kOod, device, batch, message, reply);
}

int32_t kTM_SceneAction_WaterValve(LogicDevice *, const char *propertyName, uint8_t, const char *,
                                   SceneExtField *out)
{
    // Both the property name and the output are required; the other arguments are ignored.
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    // Every property maps to the valve's endpoint with the same cluster id, whatever its name.
    out->endpoint   = kValveEp;
    out->cluster_id = 0xFFFF;
    return kZ3Ok;
}
