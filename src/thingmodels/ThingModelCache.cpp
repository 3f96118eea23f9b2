// Property cache of a device entry, and slot 1 from attribute rows: see
// ThingModelCache.hpp.
#include "thingmodels/ThingModelCache.hpp"
#include "runtime/Result.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "devices/Database.hpp" // ClearPropertyCache saves the device row
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "zigbee/Attributes.hpp"

// When the member is missing it is added and reported as changed even with `compare` set.
// Otherwise the old and new values are compared after scaling and truncating. Example with scale
// 10: old 21.34 and new 21.38 give trunc(213.4) = trunc(213.8) = 213, so the result is kZ3Ok and
// nothing is written. New 21.41 gives 214, so the member is replaced and the result is
// kZ3PropertyChanged.
int32_t SetNumberProperty(cJSON *endpointObject, const char *name, double value, int32_t scale, bool compare)
{
    if (!cJSON_IsObject(endpointObject) || name == nullptr)
        return kZ3ErrInvalidArg;
    cJSON *old = cJSON_GetObjectItemCaseSensitive(endpointObject, name);
    if (old == nullptr)
    {
        if (cJSON_AddNumberToObject(endpointObject, name, value) == nullptr)
            return kZ3ErrNoMemory;
        return kZ3PropertyChanged;
    }
    // A scale of 0 is read as 1, because multiplying by 0 would make every value compare equal and
    // no change would ever be reported.
    const double s = scale != 0 ? scale : 1;
    // An old member that is not a number, such as a text, never counts as equal and is replaced by
    // the number.
    if (compare && cJSON_IsNumber(old) && std::trunc(value * s) == std::trunc(old->valuedouble * s))
        return kZ3Ok;
    cJSON *number = cJSON_CreateNumber(value);
    if (number == nullptr)
        return kZ3ErrNoMemory;
    // Replacing by name keeps the member's key (a replacement by pointer would not).
    if (!cJSON_ReplaceItemInObjectCaseSensitive(endpointObject, name, number))
    {
        // A replacement that failed did not take the new item into the object, so it is freed
        // here.
        cJSON_Delete(number);
        return kZ3ErrNoMemory;
    }
    return kZ3PropertyChanged;
}

// An empty keep list keeps every endpoint key and empties every endpoint object. Only the saved
// row is reduced.
int32_t ClearPropertyCache(const LogicDevice *device) { return kTM_SaveDeviceKeeping(device, {}); }

int32_t kTM_SaveDeviceKeeping(const LogicDevice *device, std::span<const char *const> keep)
{
    if (device == nullptr)
        return kZ3ErrInvalidArg;
    // The reduced tree goes into a copy whose prop is replaced below, so `*device` is saved from
    // but not altered.
    LogicDevice copy = *device;
    JsonPtr     kept(cJSON_CreateObject());
    if (!kept)
        return kZ3ErrNoMemory;
    // A prop that is null or not an object is saved as an empty object.
    if (cJSON_IsObject(device->prop.get()))
    {
        for (const cJSON *member = device->prop->child; member != nullptr; member = member->next)
        {
            // A member without a key cannot be recreated under a name, so it is left out.
            if (member->string == nullptr)
                continue;
            cJSON *endpoint = cJSON_AddObjectToObject(kept.get(), member->string);
            if (endpoint == nullptr)
                return kZ3ErrNoMemory;
            // Each kept name is looked up per endpoint, and a name the endpoint lacks is skipped.
            // A keep list may therefore name properties that only some endpoints have.
            for (const char *name : keep)
            {
                const cJSON *value = cJSON_GetObjectItemCaseSensitive(member, name);
                if (value == nullptr)
                    continue;
                cJSON *copied = cJSON_Duplicate(value, true);
                // cJSON_AddItemToObject does not take the item when it fails, so the duplicate is
                // deleted here; a null duplicate is a no-op for cJSON_Delete.
                if (copied == nullptr || !cJSON_AddItemToObject(endpoint, name, copied))
                {
                    cJSON_Delete(copied);
                    return kZ3ErrNoMemory;
                }
            }
        }
    }
    // The reduced tree moves from `kept` into the copy, which the database then saves.
    copy.prop.reset(kept.release());
    return kZDB_SaveDevice(&copy);
}

// The same contract as SetNumberProperty: a missing member is added as a change, and an old member
// that is not a string is replaced.
int32_t SetStringProperty(cJSON *endpointObject, const char *name, const char *text, bool compare)
{
    if (!cJSON_IsObject(endpointObject) || name == nullptr || text == nullptr)
        return kZ3ErrInvalidArg;
    cJSON *old = cJSON_GetObjectItemCaseSensitive(endpointObject, name);
    if (old == nullptr)
        return cJSON_AddStringToObject(endpointObject, name, text) != nullptr ? kZ3PropertyChanged : kZ3ErrNoMemory;
    // Only an equal text is unchanged: a shorter one that the old text starts with (an
    // empty one included) is a change the CCU must hear of.
    if (compare && cJSON_IsString(old) && old->valuestring != nullptr && strcmp(old->valuestring, text) == 0)
        return kZ3Ok;
    cJSON *value = cJSON_CreateString(text);
    if (value == nullptr)
        return kZ3ErrNoMemory;
    if (!cJSON_ReplaceItemInObjectCaseSensitive(endpointObject, name, value))
    {
        cJSON_Delete(value);
        return kZ3ErrNoMemory;
    }
    return kZ3PropertyChanged;
}

// Any byte above 1 is refused rather than read as true, so a 2 writes nothing.
bool kTM_Value01(const AttrRecord &record, double &value)
{
    if (record.value[0] > 1)
        return false;
    value = record.value[0];
    return true;
}

// Every byte value from 0 to 255 is accepted.
bool kTM_ValueByte(const AttrRecord &record, double &value)
{
    value = record.value[0];
    return true;
}

// The value is big-endian: bytes {0x01, 0x2C} give 300.
bool kTM_ValueU16(const AttrRecord &record, double &value)
{
    value = record.value[0] * 256.0 + record.value[1];
    return true;
}

namespace {

// The first `size` bytes of the value, most significant first.
uint64_t Raw(const AttrRecord &record, size_t size)
{
    // Reading stops at the end of `record.value`, so a size larger than the array yields fewer
    // bytes and never reads past it.
    uint64_t raw = 0;
    for (size_t i = 0; i < size && i < sizeof record.value; ++i)
        raw = raw << 8 | record.value[i];
    return raw;
}

} // namespace

// Bytes {0xFF, 0x38} give raw 0xFF38, which reads as -200. The raw value 0x8000 is refused.
bool kTM_ValueS16(const AttrRecord &record, double &value)
{
    const auto raw = static_cast<uint16_t>(Raw(record, 2));
    if (raw == 0x8000)
        return false; // the type's "no value"
    value = static_cast<int16_t>(raw);
    return true;
}

bool kTM_ValueU32(const AttrRecord &record, double &value)
{
    // Bytes {0x00, 0x01, 0x00, 0x00} give 65536.
    value = static_cast<double>(Raw(record, 4));
    return true;
}

bool kTM_ValueU48(const AttrRecord &record, double &value)
{
    value = static_cast<double>(Raw(record, 6));
    return true;
}

// The four bytes are joined big-endian and reinterpreted as a single-precision float. NaN and
// infinities are refused.
bool kTM_ValueFloat(const AttrRecord &record, double &value)
{
    const auto bits   = static_cast<uint32_t>(Raw(record, 4));
    const auto single = std::bit_cast<float>(bits);
    if (!std::isfinite(single))
        return false;
    value = single;
    return true;
}

bool kTM_ValueUnsigned(const AttrRecord &record, double &value)
{
    // A size of 0 or above 8 is refused, because Raw packs at most 8 bytes into a uint64_t.
    const size_t size = kZSS_AttrValueSize(record.type, {});
    if (size == 0 || size > 8)
        return false;
    value = static_cast<double>(Raw(record, size));
    return true;
}

bool kTM_ValueEnergy(const AttrRecord &record, double &value)
{
    double raw = 0;
    if (!kTM_ValueUnsigned(record, raw))
        return false;
    // The last raw digit is dropped, then the value is expressed in hundredths: raw 123456 gives
    // floor(12345.6) = 12345, which becomes 123.45.
    value = std::floor(raw / 10) / 100;
    return true;
}

bool kTM_TextCharString(const AttrRecord &record, std::string &text)
{
    constexpr uint8_t kCharString = 0x42;
    constexpr uint8_t kNoValue    = 0xFF;
    if (record.type != kCharString || record.value[0] == kNoValue)
        return false;
    // Value {3, 'a', 'b', 'c'} gives "abc". Value {5, 'a', 0, ...} gives "a", because strnlen
    // stops at the NUL.
    const size_t length = record.value[0];
    if (length > sizeof record.value - 1)
        return false; // longer than what came: never read past the record
    const auto *first = reinterpret_cast<const char *>(record.value + 1);
    text.assign(first, strnlen(first, length));
    return true;
}

bool kTM_RowValue(TmConvertFn convert, const TmValueShape &shape, const AttrRecord &record, double &value)
{
    if (convert == nullptr || !convert(record, value))
        return false;
    // The bit is taken before any division. A value of 6 (binary 110) with bit 2 gives 1, and with
    // bit 0 gives 0. The divisor then applies to that 0 or 1.
    if (shape.bit >= 0 && shape.bit < 64)
        value = static_cast<double>(static_cast<uint64_t>(value) >> shape.bit & 1);
    if (shape.divide != 0)
        value /= shape.divide;
    return true;
}

std::string kTM_PropertyName(const TmAttrRow &row, const LogicDevice &device, uint8_t endpoint, const char *base)
{
    const char *name  = base != nullptr ? base : row.property;
    // Example: base "PowerSwitch" on endpoint 2 gives "PowerSwitch_2". The bare name is used when
    // the row is not suffixed or the product is listed in plain_pids.
    bool        plain = !row.suffixed || kTM_PidIn(row.plain_pids, device.product_id);
    if (plain)
        return name;
    return std::string(name) + "_" + std::to_string(endpoint);
}

cJSON *kTM_AttrUpdateStart(const char *model, LogicDevice *device, const AttrRecord *record, SnapshotRef *out,
                           int32_t &result, uint8_t endpoint)
{
    // `result` stays kZ3Ok on every path below the argument check, including the one that returns
    // null.
    result = kZ3Ok;
    if (device == nullptr || record == nullptr)
    {
        result = kZ3ErrInvalidArg;
        return nullptr;
    }
    if (endpoint == 0)
        endpoint = record->ep;
    Z3LOG(1, "TM-AttrUpdate for %s: PID(%d), deviceCode(%016llX).\n", model, static_cast<int>(device->product_id),
          static_cast<unsigned long long>(device->ieee_addr));
    // `out` is set before the property cache is touched, so it names the device and endpoint even
    // when null is returned afterwards.
    if (out != nullptr)
        *out = SnapshotRef{device->ieee_addr, endpoint, 0};
    // A prop that is missing or not an object is replaced by a new empty object, which drops its
    // old contents.
    if (!cJSON_IsObject(device->prop.get()))
        device->prop.reset(cJSON_CreateObject());
    if (!device->prop)
        return nullptr;
    // Endpoint keys are decimal text, for example "1" or "21".
    const std::string key    = std::to_string(endpoint);
    cJSON            *object = cJSON_GetObjectItemCaseSensitive(device->prop.get(), key.c_str());
    if (cJSON_IsObject(object))
        return object;
    // A non-object under the key is removed first. Without this, the added object would sit beside
    // it under the same key, and the next lookup would find the old member again.
    cJSON_DeleteItemFromObjectCaseSensitive(device->prop.get(), key.c_str()); // null or not an object
    return cJSON_AddObjectToObject(device->prop.get(), key.c_str());
}

int32_t kTM_AttrUpdateByTable(const char *model, std::span<const TmAttrRow> rows, LogicDevice *device,
                              const AttrRecord *record, SnapshotRef *out)
{
    // The first row that matches the record's cluster and attribute wins, and later duplicates are
    // ignored.
    const TmAttrRow *row = nullptr;
    for (const TmAttrRow &candidate : rows)
    {
        if (record != nullptr && candidate.cluster == record->cluster_id && candidate.attribute == record->attribute_id)
        {
            row = &candidate;
            break;
        }
    }
    // Example: with fold {21, 23, 1}, record endpoint 22 becomes 22 - 21 + 1 = 2. With no row the
    // value is 0, which makes the start step use the record's own endpoint.
    const uint8_t ep       = row != nullptr ? kTM_FoldEndpoint(row->fold, record->ep) : 0;
    int32_t       result   = kZ3Ok;
    // A record with no row still goes through the start step: it is logged, `out` is set and the
    // endpoint object is created, and the result is kZ3Ok.
    cJSON        *endpoint = kTM_AttrUpdateStart(model, device, record, out, result, ep);
    if (endpoint == nullptr || row == nullptr)
        return result;
    // Every property of the record is written, then the first failure or any change is
    // told: one refused part must not hide a change of another.
    int32_t changed = kZ3Ok;
    auto    write   = [&](const char *base, TmConvertFn convert, int32_t scale, const TmValueShape &shape) {
        double value = 0;
        if (!kTM_RowValue(convert, shape, *record, value))
            return;
        const std::string name = kTM_PropertyName(*row, *device, ep, base);
        // An `always` row turns comparison off, so every accepted value rewrites the member and
        // reports a change.
        const int32_t     ret  = SetNumberProperty(endpoint, name.c_str(), value, scale, !row->always);
        // An error replaces an earlier change, and no later change can override the first error. A
        // change only raises kZ3Ok.
        if (ret < 0 && changed >= 0)
            changed = ret;
        else if (ret == kZ3PropertyChanged && changed == kZ3Ok)
            changed = kZ3PropertyChanged;
    };
    if (row->text != nullptr)
    {
        std::string text;
        if (row->text(*record, text))
        {
            const std::string name = kTM_PropertyName(*row, *device, ep);
            const int32_t     ret  = SetStringProperty(endpoint, name.c_str(), text.c_str(), !row->always);
            // The text's outcome is stored directly. Parts are written afterwards and can only
            // raise it to a change or replace it with an error.
            changed                = ret < 0 || ret == kZ3PropertyChanged ? ret : kZ3Ok;
        }
    }
    else
    {
        write(row->property, row->convert, row->scale, row->shape);
    }
    // Parts use the same folded endpoint and the row's suffix rule, each with its own converter,
    // scale and shape.
    for (const TmAttrPart &part : row->parts)
        write(part.property, part.convert, part.scale, part.shape);
    return changed;
}
