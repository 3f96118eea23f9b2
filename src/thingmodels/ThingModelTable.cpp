// Thing model registry: see ThingModelTable.hpp.
//
// One row per product type, in search order. Rows that share a model share its
// handlers (curtain/actuator; the four HVAC types). Each model file fills its row's
// slots when it lands; the comment of a row still empty gives the slots it will carry.
#include "thingmodels/ThingModelTable.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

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

// The set table's row for a params member, or null.
const TmSetRow *SetRowOf(const TmServicePlan &plan, const char *name)
{
    for (const TmSetRow &row : plan.sets)
    {
        if (name != nullptr && strcmp(row.property, name) == 0)
            return &row;
    }
    return nullptr;
}

int32_t PropertySet(const TmServicePlan &plan, TmCall &call, const cJSON *params)
{
    if (!cJSON_IsObject(params))
        return -201;
    // Every member is judged before anything is sent: a request is carried out whole
    // or refused, whatever order its members come in.
    std::vector<std::optional<double>> values(plan.sets.size());
    bool                               any = false;
    for (const cJSON *member = params->child; member != nullptr; member = member->next)
    {
        const TmSetRow *row = SetRowOf(plan, member->string);
        if (row == nullptr)
        {
            // (its name is the peer's text: not logged)
            Z3LOG(6, "%s: property set member that names no property it can set, skipped\r\n", plan.model);
            continue;
        }
        if (cJSON_IsNull(member))
            continue;
        std::optional<double> &slot  = values[static_cast<size_t>(row - plan.sets.data())];
        double                 value = 0;
        if (slot.has_value() || !MemberValue(member, value) || !row->accept(value))
        {
            Z3LOG(8, "%s: property set refused, %s %s\r\n", plan.model, row->property,
                  slot.has_value() ? "given twice" : "not a value it takes");
            return -201;
        }
        slot = value;
        any  = true;
    }
    if (!any)
    {
        Z3LOG(8, "%s: property set refused, no property it can set\r\n", plan.model);
        return -201;
    }
    int32_t result = 0;
    for (size_t i = 0; i < plan.sets.size(); ++i)
    {
        if (!values[i].has_value())
            continue;
        const int32_t ret = plan.sets[i].send(call, plan.sets[i].endpoint, *values[i]);
        if (ret != 0 && result == 0)
            result = ret; // the first failure: a later success must not hide it
    }
    if (call.batch->entry_count > 0)
        kZ3IgnoreResult(AttrUpdateHandler(*call.batch)); // logged where it failed
    return result;
}

// One property.get: its failures keep the first one's code.
struct GetRun
{
    int32_t result        = 0;
    bool    device_silent = false; // a read of this request timed out

    void Fail(int32_t code)
    {
        if (result == 0)
            result = code;
    }
};

// Answers one identifier from the cache or from the device.
void GetOne(const TmServicePlan &plan, TmCall &call, GetRun &run, const char *identifier, cJSON *replyData)
{
    std::string_view base, ep_text;
    if (!SplitIdentifier(identifier, base, ep_text))
    {
        Z3LOG(8, "%s: property get identifier malformed, not answered\r\n", plan.model);
        run.Fail(-201);
        return;
    }
    if (ep_text.empty())
        ep_text = "1";
    const std::string key(ep_text);
    const cJSON *endpoint_object = cJSON_GetObjectItemCaseSensitive(call.device->prop.get(), key.c_str());
    const cJSON *cached          = cJSON_GetObjectItemCaseSensitive(endpoint_object, identifier);
    if (cached != nullptr && !cJSON_IsNull(cached))
    {
        AnswerCached(replyData, identifier, cached);
        return;
    }
    uint8_t         ep  = 0;
    const TmGetRow *row = nullptr;
    for (const TmGetRow &candidate : plan.gets)
    {
        if (base == candidate.base)
            row = &candidate;
    }
    if (row == nullptr || !EndpointOf(ep_text, ep))
    {
        run.Fail(-908);
        return;
    }
    if (run.device_silent)
    {
        // One time-out per request: the device was given its chance.
        run.Fail(-2);
        return;
    }
    const int32_t ret = row->read(call, ep, identifier, replyData);
    if (ret == -2)
        run.device_silent = true;
    if (ret != 0)
        run.Fail(ret);
}

int32_t PropertyGet(const TmServicePlan &plan, TmCall &call, const cJSON *params, cJSON *replyData)
{
    const cJSON *identifiers = cJSON_IsObject(params) ? cJSON_GetObjectItemCaseSensitive(params, "identifier") : nullptr;
    if (!cJSON_IsArray(identifiers))
        return -201;
    GetRun                        run;
    std::vector<std::string_view> taken;
    size_t                        beyond = 0;
    const cJSON                  *item   = nullptr;
    cJSON_ArrayForEach(item, identifiers)
    {
        if (!cJSON_IsString(item) || item->valuestring == nullptr)
        {
            run.Fail(-201);
            continue;
        }
        const std::string_view identifier(item->valuestring);
        if (std::find(taken.begin(), taken.end(), identifier) != taken.end())
            continue; // asked and answered once
        if (taken.size() == kTmGetIdentifiersMax)
        {
            ++beyond;
            run.Fail(-201);
            continue;
        }
        taken.push_back(identifier);
        GetOne(plan, call, run, item->valuestring, replyData);
    }
    if (beyond > 0)
        Z3LOG(8, "%s: property get of more than %zu identifiers, %zu not taken\r\n", plan.model,
              kTmGetIdentifiersMax, beyond);
    return run.result;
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

bool kTM_AcceptFlag(double value) { return value == 0 || value == 1; }
bool kTM_AcceptOnOffToggle(double value) { return value == 0 || value == 1 || value == 10; }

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
    // Only an equal text is unchanged: a shorter one that the old text starts with (an
    // empty one included) is a change the CCU must hear of.
    if (compare && cJSON_IsString(old) && old->valuestring != nullptr && strcmp(old->valuestring, text) == 0)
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
    {
        Z3LOG(8, "status of %04x carries no no-disturb mode(%u)\r\n", call.device->short_addr, mode);
        return -909;
    }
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
