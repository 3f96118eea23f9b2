// Property cache of a device entry, and slot 1 from attribute rows: see
// ThingModelCache.hpp.
#include "thingmodels/ThingModelCache.hpp"

#include <cmath>
#include <cstring>

#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "zigbee/Attributes.hpp"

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
