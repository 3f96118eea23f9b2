// Thing model registry: see ThingModelTable.hpp.
//
// One row per product type, in search order. Rows that share a model share its
// handlers (curtain/actuator; the four HVAC types). Each model file fills its row's
// slots when it lands; the comment of a row still empty gives the slots it will carry.
#include "thingmodels/ThingModelTable.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "devices/DeviceManager.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModel_SmartPlug.hpp"
#include "thingmodels/ThingModel_SwitchPanel.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr std::array<ThingModelEntry, kThingModelRows> kThingModelTable = {{
    {"switch", kTM_AttrUpdate_SwitchPanel, kTM_Service_SwitchPanel, kTM_OodMsg_SwitchPanel, nullptr,
     kTM_SceneAction_SwitchPanel},
    {"curtain", nullptr, nullptr, nullptr, nullptr, nullptr},                // Curtain: 1 2 3 5
    {"actuator", nullptr, nullptr, nullptr, nullptr, nullptr},               // Curtain: 1 2 3 5
    {"outlet", kTM_AttrUpdate_SmartPlug, kTM_Service_SmartPlug, kTM_OodMsg_SmartPlug, nullptr,
     kTM_SceneAction_SmartPlug},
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

// Products whose snapshot a model builds itself (kTM_Snap_<Model>): the lights, the
// door lock and the gateway devices add their rows when they land.
struct TmSnapRow
{
    std::span<const uint32_t> pids;
    TmSnapFn                  build;
};
constexpr std::array<TmSnapRow, 0> kSnapshotBuilders = {};

constexpr int32_t kSetWaitMs  = 1000;
constexpr int32_t kReadWaitMs = 2000;
constexpr size_t  kIdentifierFields = 16;
constexpr size_t  kIdentifierField  = 63;

template <size_t N> void CopyText(char (&field)[N], std::string_view text)
{
    const size_t n = std::min(text.size(), N - 1);
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The value of a params member for a set handler: numbers, and booleans as 0 or 1.
bool MemberValue(const cJSON *item, double &value)
{
    if (cJSON_IsNumber(item))
    {
        value = item->valuedouble;
        return true;
    }
    if (cJSON_IsBool(item))
    {
        value = cJSON_IsTrue(item) ? 1 : 0;
        return true;
    }
    return false;
}

// Splits an identifier at '_' into base name and endpoint text; false when it has more
// than 16 fields or a field longer than 63 characters.
bool SplitIdentifier(std::string_view identifier, std::string_view &base, std::string_view &endpoint)
{
    size_t fields = 0;
    size_t start  = 0;
    base          = {};
    endpoint      = {};
    while (true)
    {
        const size_t     cut   = identifier.find('_', start);
        std::string_view field = identifier.substr(start, cut == std::string_view::npos ? cut : cut - start);
        if (field.size() > kIdentifierField || ++fields > kIdentifierFields)
            return false;
        if (fields == 1)
            base = field;
        else if (fields == 2)
            endpoint = field;
        if (cut == std::string_view::npos)
            return true;
        start = cut + 1;
    }
}

// A decimal endpoint 1..254; false for anything else.
bool EndpointOf(std::string_view text, uint8_t &out)
{
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 254)
        return false;
    out = static_cast<uint8_t>(value);
    return true;
}

// Adds a cached property to the reply as it is stored.
void AnswerCached(cJSON *replyData, const char *identifier, const cJSON *cached)
{
    if (cJSON_IsString(cached))
        cJSON_AddStringToObject(replyData, identifier, cached->valuestring);
    else if (cJSON_IsNumber(cached))
        cJSON_AddNumberToObject(replyData, identifier, cached->valuedouble);
    else if (cJSON_IsBool(cached))
        cJSON_AddNumberToObject(replyData, identifier, cJSON_IsTrue(cached) ? 1 : 0);
}

int32_t PropertySet(const TmServicePlan &plan, TmCall &call, const cJSON *params)
{
    if (params == nullptr)
        return -201;
    int32_t result = 0;
    for (const TmSetRow &row : plan.sets)
    {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(params, row.property);
        if (item == nullptr || cJSON_IsNull(item))
            continue;
        double value = 0;
        if (!MemberValue(item, value))
        {
            Z3LOG(8, "%s: %s is not a number\r\n", plan.model, row.property);
            result = -201;
            continue;
        }
        int32_t ret = row.send(call, row.endpoint, value);
        if (ret != kTmNothingSent)
            result = ret;
    }
    if (call.batch->entry_count > 0)
        kZ3IgnoreResult(AttrUpdateHandler(*call.batch)); // logged where it failed
    return result;
}

int32_t PropertyGet(const TmServicePlan &plan, TmCall &call, const cJSON *params, cJSON *replyData)
{
    const cJSON *identifiers = params != nullptr ? cJSON_GetObjectItemCaseSensitive(params, "identifier") : nullptr;
    if (identifiers == nullptr || cJSON_IsNull(identifiers) || !cJSON_IsArray(identifiers))
        return -201;
    int32_t      result = 0;
    const cJSON *item   = nullptr;
    cJSON_ArrayForEach(item, identifiers)
    {
        if (!cJSON_IsString(item) || item->valuestring == nullptr)
            continue;
        const char      *identifier = item->valuestring;
        std::string_view base, ep_text;
        if (!SplitIdentifier(identifier, base, ep_text))
            continue;
        if (ep_text.empty())
            ep_text = "1";
        const std::string key(ep_text);
        const cJSON *endpoint_object = cJSON_GetObjectItemCaseSensitive(call.device->prop.get(), key.c_str());
        const cJSON *cached          = cJSON_GetObjectItemCaseSensitive(endpoint_object, identifier);
        if (cached != nullptr && !cJSON_IsNull(cached))
        {
            AnswerCached(replyData, identifier, cached);
            result = 0;
            continue;
        }
        result     = -908;
        uint8_t ep = 0;
        if (!EndpointOf(ep_text, ep))
            continue;
        for (const TmGetRow &row : plan.gets)
        {
            if (base == row.base)
            {
                result = row.read(call, ep, identifier, replyData);
                break;
            }
        }
    }
    return result;
}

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

int32_t SetStringProperty(cJSON *endpointObject, const char *name, const char *text, bool compare)
{
    if (!cJSON_IsObject(endpointObject) || name == nullptr || text == nullptr)
        return -201;
    cJSON *old = cJSON_GetObjectItemCaseSensitive(endpointObject, name);
    if (old == nullptr)
        return cJSON_AddStringToObject(endpointObject, name, text) != nullptr ? 3 : -3;
    if (compare && cJSON_IsString(old) && old->valuestring != nullptr &&
        strncmp(old->valuestring, text, strlen(text)) == 0)
        return 0;
    cJSON *value = cJSON_CreateString(text);
    if (value == nullptr)
        return -3;
    if (!cJSON_ReplaceItemInObjectCaseSensitive(endpointObject, name, value))
    {
        cJSON_Delete(value);
        return -3;
    }
    return 3;
}

// ---- slot 1 ----

bool kTM_Value01(const AttrRecord &record, double &value)
{
    if (record.value[0] > 1)
        return false;
    value = record.value[0];
    return true;
}

bool kTM_ValueByte(const AttrRecord &record, double &value)
{
    value = record.value[0];
    return true;
}

bool kTM_ValueU16(const AttrRecord &record, double &value)
{
    value = record.value[0] * 256.0 + record.value[1];
    return true;
}

bool kTM_ValueUnsigned(const AttrRecord &record, double &value)
{
    const size_t size = kZSS_AttrValueSize(record.type, {});
    if (size == 0 || size > 8)
        return false;
    uint64_t raw = 0;
    for (size_t i = 0; i < size; ++i)
        raw = raw << 8 | record.value[i];
    value = static_cast<double>(raw);
    return true;
}

bool kTM_ValueEnergy(const AttrRecord &record, double &value)
{
    double raw = 0;
    if (!kTM_ValueUnsigned(record, raw))
        return false;
    value = std::floor(raw / 10) / 100;
    return true;
}

std::string kTM_PropertyName(const TmAttrRow &row, const LogicDevice &device, uint8_t endpoint)
{
    bool plain = !row.suffixed;
    for (uint32_t pid : row.plain_pids)
        plain = plain || pid == device.product_id;
    if (plain)
        return row.property;
    return std::string(row.property) + "_" + std::to_string(endpoint);
}

cJSON *kTM_AttrUpdateStart(const char *model, LogicDevice *device, const AttrRecord *record, SnapshotRef *out,
                           int32_t &result)
{
    result = 0;
    if (device == nullptr || record == nullptr)
    {
        result = -201;
        return nullptr;
    }
    Z3LOG(1, "TM-AttrUpdate for %s: PID(%d), deviceCode(%016llX).\n", model, static_cast<int>(device->product_id),
          static_cast<unsigned long long>(device->ieee_addr));
    if (out != nullptr)
        *out = SnapshotRef{device->ieee_addr, record->ep, 0};
    if (!cJSON_IsObject(device->prop.get()))
        device->prop.reset(cJSON_CreateObject());
    if (!device->prop)
        return nullptr;
    const std::string key    = std::to_string(record->ep);
    cJSON            *object = cJSON_GetObjectItemCaseSensitive(device->prop.get(), key.c_str());
    if (cJSON_IsObject(object))
        return object;
    cJSON_DeleteItemFromObjectCaseSensitive(device->prop.get(), key.c_str()); // null or not an object
    return cJSON_AddObjectToObject(device->prop.get(), key.c_str());
}

int32_t kTM_AttrUpdateByTable(const char *model, std::span<const TmAttrRow> rows, LogicDevice *device,
                              const AttrRecord *record, SnapshotRef *out)
{
    int32_t result   = 0;
    cJSON  *endpoint = kTM_AttrUpdateStart(model, device, record, out, result);
    if (endpoint == nullptr)
        return result;
    for (const TmAttrRow &row : rows)
    {
        if (row.cluster != record->cluster_id || row.attribute != record->attribute_id)
            continue;
        double value = 0;
        if (!row.convert(*record, value))
            return 0;
        const std::string name = kTM_PropertyName(row, *device, record->ep);
        return SetNumberProperty(endpoint, name.c_str(), value, row.scale, true);
    }
    return 0;
}

// ---- slot 2 ----

int32_t kTM_ServiceTemplate(const TmServicePlan &plan, LogicDevice *device, const char *method, const cJSON *params,
                            cJSON *replyData, PendingReply *pending)
{
    if (device == nullptr || method == nullptr || replyData == nullptr)
        return -200;
    AttrBatch batch = kZSS_NewBatch(device->short_addr);
    TmCall    call{device, pending, &batch};
    if (strcmp(method, "thing.service.property.set") == 0)
        return PropertySet(plan, call, params);
    if (strcmp(method, "thing.service.property.get") == 0)
        return PropertyGet(plan, call, params, replyData);
    return plan.other != nullptr ? plan.other(call, method, params, replyData) : -202;
}

int32_t kTM_RunService(uint64_t ieee_addr, const char *method, const cJSON *params, cJSON *replyData,
                       PendingReply *pending)
{
    if (method == nullptr)
        return -200;
    DeviceEntry device; // a copy: the slot may wait for the device, the list stays free
    if (int32_t ret = kZDM_FindByIeee(ieee_addr, &device); ret != 0)
        return ret;
    TmServiceFn service = kTM_LookupService(device.strPtype);
    if (service == nullptr)
        return -908;
    if (pending != nullptr)
    {
        pending->short_addr  = device.short_addr;
        pending->entry_count = 0;
    }
    return service(&device, method, params, replyData, pending);
}

int32_t kTM_SendOnOff(TmCall &call, uint8_t endpoint, uint8_t command)
{
    return kZSS_OnOff(call.device->short_addr, endpoint, command, kSetWaitMs, true, {call.batch, call.pending});
}

int32_t kTM_ReadAttribute(TmCall &call, uint8_t endpoint, uint16_t cluster, uint16_t attribute, TmConvertFn convert,
                          const char *identifier, cJSON *replyData)
{
    AttrBatch read = kZSS_NewBatch(call.device->short_addr);
    int32_t   ret  = kZSS_ReadAttrs(call.device->short_addr, endpoint, 1, cluster, &attribute, 1, &read, kReadWaitMs);
    if (ret != 0)
        return ret;
    for (uint8_t i = 0; i < read.entry_count; ++i)
    {
        const AttrRecord &record = read.entries[i];
        if (record.attribute_id != attribute)
            continue;
        double value = 0;
        if (record.status != 0 || !convert(record, value))
            break;
        AttrBatch answer   = read;
        answer.entries[0]  = record;
        answer.entry_count = 1;
        kZ3IgnoreResult(AttrUpdateHandler(answer)); // the cache and the CCU learn it by the usual road
        cJSON_AddNumberToObject(replyData, identifier, value);
        return 0;
    }
    Z3LOG(9, "read of %04x/%04x refused by %04x!!\r\n", cluster, attribute, call.device->short_addr);
    return -304;
}

int32_t kTM_NoDisturbSet(TmCall &call, uint8_t /*endpoint*/, double value)
{
    return kZSS_OodSetFlag(call.device->short_addr, value != 0 ? 1 : 0, kSetWaitMs, true, nullptr, call.pending);
}

int32_t kTM_NoDisturbGet(TmCall &call, uint8_t endpoint, const char *identifier, cJSON *replyData)
{
    uint8_t data[2 + kOodDataSize];
    size_t  got = 0;
    int32_t ret = kZSS_OodGet(call.device->short_addr, data, sizeof data, &got, kReadWaitMs);
    if (ret != 0)
        return ret;
    const size_t count = got >= 2 ? static_cast<size_t>(data[0] << 8 | data[1]) : 0;
    if (count == 0 || 2 + count > got)
    {
        Z3LOG(9, "status of %04x counts %zu bytes, %zu came!!\r\n", call.device->short_addr, count,
              got >= 2 ? got - 2 : 0);
        return -909;
    }
    const uint8_t mode = data[2 + count - 1];
    if (mode > 1)
        return 0;
    AttrBatch batch = kZSS_NewBatch(call.device->short_addr);
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, endpoint, kPrivateCluster, kPrivateAttrNoDisturb, kZclUint8, mode));
    kZ3IgnoreResult(AttrUpdateHandler(batch));
    cJSON_AddNumberToObject(replyData, identifier, mode);
    return 0;
}

// ---- slot 3 ----

bool kTM_OodByte(const OodMessage &message, size_t i, uint8_t &out)
{
    const std::span<const uint8_t> data = kTM_OodData(message);
    if (i >= data.size())
        return false;
    out = data[i];
    return true;
}

int32_t kTM_OodRefresh(const LogicDevice *device)
{
    return DeviceSnapShotUpdate(device->ieee_addr, 255);
}

int32_t kTM_OodStatusDone(const LogicDevice *device, AttrBatch *batch)
{
    int32_t ret = AttrUpdateHandler(*batch);
    kZ3IgnoreResult(DeviceSnapShotUpdate(device->ieee_addr, 255)); // always 0
    return ret;
}

// ---- slot 5 ----

int32_t kTM_SceneActionOnOff(std::span<const char *const> bases, bool strict, const char *propertyName,
                             uint8_t endpoint, const char *valueText, SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return -200;
    char name[33];
    CopyText(name, propertyName);
    const std::string_view full(name);
    const std::string_view base = full.substr(0, full.find('_'));
    bool                   known = false;
    for (const char *candidate : bases)
        known = known || base == candidate;
    if (!known || valueText == nullptr)
        return 0;
    char text[17];
    CopyText(text, valueText);
    const std::string_view digits(text);
    long long              number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty())
        return 0;
    if (strict && number != 0 && number != 1)
        return 0;
    out->endpoint   = endpoint;
    out->cluster_id = 0x0006;
    out->length     = 1;
    out->data[0]    = static_cast<uint8_t>(number & 0xFF);
    return 0;
}

// ---- snapshots ----

bool kTM_ModelSnapshot(const LogicDevice &device, uint8_t endpoint, cJSON *out)
{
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
