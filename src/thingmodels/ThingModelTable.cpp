// Thing model registry: see ThingModelTable.hpp.
//
// One row per product type, in search order. Rows that share a model share its
// handlers (curtain/actuator; the four HVAC types). Each model file fills its row's
// slots when it lands; the comment gives the slots the row will carry.
#include "thingmodels/ThingModelTable.hpp"

#include <cmath>
#include <cstring>

#include "runtime/Json.hpp"
#include "runtime/Log.hpp"

namespace {

constexpr std::array<ThingModelEntry, kThingModelRows> kThingModelTable = {{
    {"switch", nullptr, nullptr, nullptr, nullptr, nullptr},                 // SwitchPanel: 1 2 3 5
    {"curtain", nullptr, nullptr, nullptr, nullptr, nullptr},                // Curtain: 1 2 3 5
    {"actuator", nullptr, nullptr, nullptr, nullptr, nullptr},               // Curtain: 1 2 3 5
    {"outlet", nullptr, nullptr, nullptr, nullptr, nullptr},                 // SmartPlug: 1 2 3 5
    {"lightPanel", nullptr, nullptr, nullptr, nullptr, nullptr},             // DimmableLight: 1 2 3 4 5
    {"airConditioning", nullptr, nullptr, nullptr, nullptr, nullptr},        // HVAC: 1 2 3 4 5
    {"fanCoil", nullptr, nullptr, nullptr, nullptr, nullptr},                // HVAC: 1 2 3 4 5
    {"floorHeating", nullptr, nullptr, nullptr, nullptr, nullptr},           // HVAC: 1 2 3 4 5
    {"freshAir", nullptr, nullptr, nullptr, nullptr, nullptr},               // HVAC: 1 2 3 4 5
    {"IASsensor", nullptr, nullptr, nullptr, nullptr, nullptr},              // IASZone: 1 2 3 5
    {"Environmental", nullptr, nullptr, nullptr, nullptr, nullptr},          // Environmental: 1 2 3 5
    {"colorDimmableLight", nullptr, nullptr, nullptr, nullptr, nullptr},     // ColorLight: 1 2 3 5
    {"scene", nullptr, nullptr, nullptr, nullptr, nullptr},                  // Scene: 1 2 3 5
    {"waterValve", nullptr, nullptr, nullptr, nullptr, nullptr},             // WaterValve: 1 2 3 5
    {"gasValve", nullptr, nullptr, nullptr, nullptr, nullptr},               // GasValve: 1 2 3 5
    {"siren", nullptr, nullptr, nullptr, nullptr, nullptr},                  // IASWD: 1 2 3 5
    {"Doorlock", nullptr, nullptr, nullptr, nullptr, nullptr},               // DoorLock: 1 2 3 5
    {"airConditioningGateway", nullptr, nullptr, nullptr, nullptr, nullptr}, // AirConditionGateway: 1 2 3 4 5
    {"freshAirGateway", nullptr, nullptr, nullptr, nullptr, nullptr},        // FreshAirGateway: 1 2 3 4 5
    {"airSwitchGateway", nullptr, nullptr, nullptr, nullptr, nullptr},       // AirSwitchGateway: 1 2 3 4 5
    {"VirtualDevice", nullptr, nullptr, nullptr, nullptr, nullptr},          // VirtualDevice: 1 2
}};

} // namespace

const std::array<ThingModelEntry, kThingModelRows> &kTM_Table() { return kThingModelTable; }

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

TmAttrUpdateFn kTM_LookupAttrUpdate(const char *productType)
{
    const ThingModelEntry *entry = kTM_FindEntry(productType);
    return entry != nullptr ? entry->attr_update : nullptr;
}

TmServiceFn kTM_LookupService(const char *productType)
{
    const ThingModelEntry *entry = kTM_FindEntry(productType);
    return entry != nullptr ? entry->service : nullptr;
}

TmOodMsgFn kTM_LookupOodMsg(const char *productType)
{
    const ThingModelEntry *entry = kTM_FindEntry(productType);
    return entry != nullptr ? entry->ood_msg : nullptr;
}

TmTtsMsgFn kTM_LookupTTSMsg(const char *productType)
{
    const ThingModelEntry *entry = kTM_FindEntry(productType);
    return entry != nullptr ? entry->tts_msg : nullptr;
}

TmSceneActionFn kTM_LookupSceneAction(const char *productType)
{
    const ThingModelEntry *entry = kTM_FindEntry(productType);
    return entry != nullptr ? entry->scene_action : nullptr;
}

TmSirenAlarmFn kTM_LookupSirenAlarm() { return nullptr; }

int32_t SetNumberProperty(cJSON *endpointObject, const char *name, double value, int32_t scale, bool compare)
{
    if (!cJSON_IsObject(endpointObject) || name == nullptr)
        return -201;
    cJSON *old = cJSON_GetObjectItemCaseSensitive(endpointObject, name);
    if (old == nullptr)
    {
        if (cJSON_AddNumberToObject(endpointObject, name, value) == nullptr)
            return -3;
        return 3;
    }
    const double s = scale != 0 ? scale : 1;
    if (compare && cJSON_IsNumber(old) && std::trunc(value * s) == std::trunc(old->valuedouble * s))
        return 0;
    cJSON *number = cJSON_CreateNumber(value);
    if (number == nullptr)
        return -3;
    // Replacing by name keeps the member's key (a replacement by pointer would not).
    if (!cJSON_ReplaceItemInObjectCaseSensitive(endpointObject, name, number))
    {
        cJSON_Delete(number);
        return -3;
    }
    return 3;
}

int32_t ClearPropertyCache(const LogicDevice *device)
{
    if (device == nullptr)
        return -201;
    LogicDevice copy = *device;
    JsonPtr     emptied(cJSON_CreateObject());
    if (!emptied)
        return -3;
    if (cJSON_IsObject(device->prop.get()))
    {
        for (const cJSON *member = device->prop->child; member != nullptr; member = member->next)
        {
            if (member->string != nullptr && cJSON_AddObjectToObject(emptied.get(), member->string) == nullptr)
                return -3;
        }
    }
    copy.prop.reset(emptied.release());
    return kZDB_SaveDevice(&copy);
}
