// Thing model registry: see ThingModelTable.hpp.
//
// One row per product type, in search order. Rows that share a model name its one
// slots constant (curtain/actuator; the four HVAC types). A row whose model has not
// landed has empty slots; its comment gives the model and the slots it will carry.
#include "thingmodels/ThingModelTable.hpp"

#include <cstring>

#include "runtime/Result.hpp"
#include "thingmodels/ThingModel_AirConditionGateway.hpp"
#include "thingmodels/ThingModel_AirSwitchGateway.hpp"
#include "thingmodels/ThingModel_ColorLight.hpp"
#include "thingmodels/ThingModel_Curtain.hpp"
#include "thingmodels/ThingModel_DimmableLight.hpp"
#include "thingmodels/ThingModel_DoorLock.hpp"
#include "thingmodels/ThingModel_Environmental.hpp"
#include "thingmodels/ThingModel_FreshAirGateway.hpp"
#include "thingmodels/ThingModel_GasValve.hpp"
#include "thingmodels/ThingModel_HVAC.hpp"
#include "thingmodels/ThingModel_IASWD.hpp"
#include "thingmodels/ThingModel_IASZone.hpp"
#include "thingmodels/ThingModel_Scene.hpp"
#include "thingmodels/ThingModel_SmartPlug.hpp"
#include "thingmodels/ThingModel_SwitchPanel.hpp"
#include "thingmodels/ThingModel_VirtualDevice.hpp"
#include "thingmodels/ThingModel_WaterValve.hpp"

namespace {

// The array's size is fixed by kThingModelRows, so adding or removing a row means changing that
// constant, and kTM_FindEntry returns the first matching row in this order.
constexpr std::array<ThingModelEntry, kThingModelRows> kThingModelTable = {{
    {"switch", kTM_SwitchPanel},
    {"curtain", kTM_Curtain},
    {"actuator", kTM_Curtain},
    {"outlet", kTM_SmartPlug},
    {"lightPanel", kTM_DimmableLight},
    {"airConditioning", kTM_HVAC},
    {"fanCoil", kTM_HVAC},
    {"floorHeating", kTM_HVAC},
    {"freshAir", kTM_HVAC},
    {"IASsensor", kTM_IASZone},
    {"Environmental", kTM_Environmental},
    {"colorDimmableLight", kTM_ColorLight},
    {"scene", kTM_Scene},
    {"waterValve", kTM_WaterValve},
    {"gasValve", kTM_GasValve},
    {"siren", kTM_IASWD},
    {"Doorlock", kTM_DoorLock},
    {"airConditioningGateway", kTM_AirConditionGateway},
    {"freshAirGateway", kTM_FreshAirGateway},
    {"airSwitchGateway", kTM_AirSwitchGateway},
    {"VirtualDevice", kTM_VirtualDevice},
}};

// Operations outside the slots: the wall screen's identity adds its row when it needs one.
constexpr std::array<TmOperationRow, 2> kOperations = {{
    {"Doorlock", TmOperation::kDoorLockOpen, kTM_DoorLockOpenOperation},
    {"siren", TmOperation::kSirenStart, kTM_SirenAlarm},
}};

// Products whose snapshot a model builds itself (kTM_Snap_<Model>).
struct TmSnapRow
{
    // A row's pids are the product ids whose snapshot its `build` makes; kTM_ModelSnapshot
    // searches the rows in order and then each row's ids in order.
    std::span<const uint32_t> pids;
    TmSnapFn                  build;
};
constexpr std::array<TmSnapRow, 5> kSnapshotBuilders = {{
    {kTM_Pid_ColorLight, kTM_Snap_ColorLight},
    {kTM_Pid_DoorLock, kTM_Snap_DoorLock},
    {kTM_Pid_AcGateway, kTM_Snap_AirConditionGateway},
    {kTM_Pid_FreshAirGateway, kTM_Snap_FreshAirGateway},
    {kTM_Pid_AirSwitchGateway, kTM_Snap_AirSwitchGateway},
}};

} // namespace

const std::array<ThingModelEntry, kThingModelRows> &kTM_Table() { return kThingModelTable; }

// Compares at most sizeof entry.productType characters per row and returns the first row that
// matches; a null product type finds nothing.
const ThingModelEntry *kTM_FindEntry(const char *productType)
{
    if (productType == nullptr)
        return nullptr;
    for (const ThingModelEntry &entry : kThingModelTable)
    {
        if (strncmp(entry.productType, productType, sizeof entry.productType) == 0)
            return &entry;
    }
    return nullptr;
}

namespace {

// One slot of the product type's row, or null.
template <auto Slot> auto SlotOf(const char *productType)
{
    // `Slot` is a pointer to a member of TmModelSlots; an unknown product type and a known row
    // whose slot is empty both give null, so callers cannot tell the two apart.
    const ThingModelEntry *entry = kTM_FindEntry(productType);
    return entry != nullptr ? entry->slots.*Slot : nullptr;
}

} // namespace

TmAttrUpdateFn  kTM_LookupAttrUpdate(const char *productType) { return SlotOf<&TmModelSlots::attr_update>(productType); }
TmServiceFn     kTM_LookupService(const char *productType) { return SlotOf<&TmModelSlots::service>(productType); }
TmOodMsgFn      kTM_LookupOodMsg(const char *productType) { return SlotOf<&TmModelSlots::ood_msg>(productType); }
TmTtsMsgFn      kTM_LookupTTSMsg(const char *productType) { return SlotOf<&TmModelSlots::tts_msg>(productType); }
TmSceneActionFn kTM_LookupSceneAction(const char *productType)
{
    return SlotOf<&TmModelSlots::scene_action>(productType);
}

std::span<const TmOperationRow> kTM_Operations() { return kOperations; }

// Takes the rows as a parameter so that any table can be searched; a row must match both the
// operation and the product type, and the first such row's function is returned.
TmOperationFn kTM_FindOperation(std::span<const TmOperationRow> rows, const char *productType,
                                TmOperation operation)
{
    if (productType == nullptr)
        return nullptr;
    for (const TmOperationRow &row : rows)
    {
        if (row.operation == operation && strncmp(row.productType, productType, sizeof row.productType) == 0)
            return row.run;
    }
    return nullptr;
}

TmOperationFn kTM_LookupOperation(const char *productType, TmOperation operation)
{
    return kTM_FindOperation(kOperations, productType, operation);
}

int32_t kTM_CallService(LogicDevice &device, const char *method, const cJSON *params, cJSON *replyData,
                        PendingReply *pending)
{
    // Only the service slot is looked up, by the device's product type; a device whose type has no
    // row, or whose row has no service, gets kZ3ErrNoHandler.
    TmServiceFn slot = kTM_LookupService(device.strPtype);
    return slot != nullptr ? slot(&device, method, params, replyData, pending) : kZ3ErrNoHandler;
}
// ---- snapshots ----

bool kTM_ModelSnapshot(const LogicDevice &device, uint8_t endpoint, cJSON *out)
{
    // The first row that holds the device's product id builds the snapshot, and its result is
    // returned; false means that no model builds a snapshot for this product itself.
    for (const TmSnapRow &row : kSnapshotBuilders)
    {
        for (uint32_t pid : row.pids)
        {
            if (pid == device.product_id)
                return row.build(device, endpoint, out);
        }
    }
    return false;
}
