// Gateway devices' shared machinery: see ThingModel_GatewayCommon.hpp.
#include "thingmodels/ThingModel_GatewayCommon.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelCache.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/PrivateCluster.hpp"

namespace {

constexpr const char *kEpNum = "epNum";

// One request counter per GwModel, indexed by the enum's value; each starts at 0 and wraps from
// 65535 back to 0.
std::atomic<uint16_t> gSequence[3] = {0, 0, 0};

// The modulo keeps any enum value inside the three counters.
std::atomic<uint16_t> &Counter(GwModel model) { return gSequence[static_cast<size_t>(model) % 3]; }

// The single-unit status request of each model and its log line.
uint16_t UnitStatusOpcode(GwModel model)
{
    // Air-switch gateways fall through to 0x0100, the same opcode as kGwOpStatusAll; the one-byte
    // wire index in the payload names the single unit.
    switch (model)
    {
    case GwModel::kAirCondition: return 0x0101;
    case GwModel::kFreshAir: return 0x0108;
    case GwModel::kAirSwitch: break;
    }
    return 0x0100;
}

// A decimal text as a whole number: digits only, at most three of them.
bool DecimalText(const char *text, long &out)
{
    // Three digits at most keep the value within 0..999, so it cannot overflow long; a sign, a
    // space or an empty text is refused.
    if (text == nullptr || text[0] == '\0' || strlen(text) > 3)
        return false;
    long value = 0;
    for (const char *c = text; *c != '\0'; ++c)
    {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + (*c - '0');
    }
    out = value;
    return true;
}

} // namespace

uint16_t kTM_GwSequence(GwModel model) { return Counter(model).load(); }
void     kTM_GwSetSequence(GwModel model, uint16_t next) { Counter(model).store(next); }

int32_t kTM_GwSend(GwModel model, uint16_t short_addr, uint16_t opcode, std::span<const uint8_t> rest)
{
    // Two bytes of the buffer go to the request number, leaving kTtsPayloadMax - 2 for rest.
    uint8_t data[kTtsPayloadMax];
    if (rest.size() > sizeof data - 2)
        return kZ3ErrInvalidArg;
    // fetch_add hands out the current number and advances it in one step, so two threads sending
    // at once never share a number.
    const uint16_t seq = Counter(model).fetch_add(1);
    data[0]            = static_cast<uint8_t>(seq >> 8);
    data[1]            = static_cast<uint8_t>(seq);
    if (!rest.empty())
        memcpy(data + 2, rest.data(), rest.size());
    return kZSS_TtsSend(short_addr, 1, opcode, std::span<const uint8_t>(data, rest.size() + 2), 0);
}

bool kTM_GwWireEndpoint(uint8_t wire, uint8_t &endpoint)
{
    // Wire 1..64 gives endpoint 2..65; wire 0 would be the bridge and 65..255 have no unit, so
    // both are refused.
    if (wire < kGwFirstUnit - 1 || wire > kGwLastUnit - 1)
        return false;
    endpoint = static_cast<uint8_t>(wire + 1);
    return true;
}

int32_t kTM_GwEndpointOf(const cJSON *item, uint8_t &endpoint)
{
    long value = -1;
    if (cJSON_IsNumber(item))
    {
        const double number = item->valuedouble;
        // Only whole numbers 0..255 pass here, e.g. 5 or 5.0 but not 5.5 or NaN; the unit range is
        // checked afterwards for both forms.
        if (!std::isfinite(number) || number != std::trunc(number) || number < 0 || number > 255)
            return kZ3ErrInvalidArg;
        value = static_cast<long>(number);
    }
    else if (!cJSON_IsString(item) || !DecimalText(item->valuestring, value))
        return kZ3ErrInvalidArg;
    // Numbers and texts meet here: 5 and "5" both give endpoint 5, while 1 (the bridge) or 66 are
    // -201.
    if (value < kGwFirstUnit || value > kGwLastUnit)
        return kZ3ErrInvalidArg;
    endpoint = static_cast<uint8_t>(value);
    return kZ3Ok;
}

int32_t kTM_GwEpNum(const cJSON *params, bool &present, uint8_t &endpoint)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(params, kEpNum);
    // present reports the member even when its value is then refused.
    present           = item != nullptr;
    return present ? kTM_GwEndpointOf(item, endpoint) : kZ3Ok;
}

int32_t kTM_GwNumber(const cJSON *params, const char *name, bool &present, double &value)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(params, name);
    present           = item != nullptr;
    if (!present)
        return kZ3Ok;
    // A boolean reads as 1 or 0, so true and 1 make the same request.
    if (cJSON_IsBool(item))
    {
        value = cJSON_IsTrue(item) ? 1 : 0;
        return kZ3Ok;
    }
    if (cJSON_IsNumber(item))
    {
        value = item->valuedouble;
        return std::isfinite(value) ? kZ3Ok : kZ3ErrInvalidArg;
    }
    // A null or empty text is refused before strtod, which would read an empty text as 0 with
    // nothing left over.
    if (!cJSON_IsString(item) || item->valuestring == nullptr || item->valuestring[0] == '\0')
        return kZ3ErrInvalidArg;
    char *end = nullptr;
    // strtod only sets errno on a range error, so it is cleared first; "1e999" then fails on
    // errno.
    errno     = 0;
    value     = strtod(item->valuestring, &end);
    // The whole text must be consumed: "12.5" gives 12.5, while "12x" stops at x and is refused.
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(value))
        return kZ3ErrInvalidArg;
    return kZ3Ok;
}

int32_t kTM_GwFlag(const cJSON *params, const char *name, bool &present, uint8_t &value)
{
    double  number = 0;
    int32_t ret    = kTM_GwNumber(params, name, present, number);
    if (ret != kZ3Ok || !present)
        return ret;
    // E.g. 0.5 or 2 are -201; value is left unchanged then.
    if (number != 0 && number != 1)
        return kZ3ErrInvalidArg;
    value = static_cast<uint8_t>(number);
    return kZ3Ok;
}

bool kTM_GwListed(const LogicDevice &device, uint8_t endpoint)
{
    // Endpoint objects are keyed by the decimal text of their number, e.g. "17".
    const std::string key  = std::to_string(endpoint);
    const cJSON      *item = cJSON_GetObjectItemCaseSensitive(device.prop.get(), key.c_str());
    return item != nullptr && !cJSON_IsNull(item);
}

cJSON *kTM_GwAttrStart(GwModel, const char *name, LogicDevice *device, const AttrRecord *record,
                       SnapshotRef *out, int32_t &result)
{
    result = kZ3Ok;
    if (device == nullptr || record == nullptr)
    {
        result = kZ3ErrInvalidArg;
        return nullptr;
    }
    // A record of an endpoint no unit can have would make a phantom object that is
    // saved and listed.
    if (record->ep < kGwBridge || record->ep > kGwLastUnit)
    {
        // out still gets the device's address and the record's endpoint with 0 as its last field;
        // result stays 0 and no object is made.
        if (out != nullptr)
            *out = SnapshotRef{device->ieee_addr, record->ep, 0};
        return nullptr;
    }
    const std::string key     = std::to_string(record->ep);
    const cJSON      *before  = cJSON_GetObjectItemCaseSensitive(device->prop.get(), key.c_str());
    // Taken before kTM_AttrUpdateStart, which makes the endpoint object, so created tells whether
    // this record brought the object into the cache.
    const bool        created = !cJSON_IsObject(before);
    cJSON            *object  = kTM_AttrUpdateStart(name, device, record, out, result);
    if (object == nullptr)
        return nullptr;
    kZ3IgnoreResult(SetStringProperty(object, kEpNum, key.c_str(), true)); // not a property change of its own
    // The bridge's first record asks for no units: that record comes while the bridge is
    // still interviewed, and units reported then would go online before the bridge is
    // announced. The device manager asks once it lists the bridge.
    if (created)
    {
        // A failed save is only logged; the endpoint object is still returned and used.
        if (int32_t saved = ClearPropertyCache(device); saved != kZ3Ok)
            Z3LOG(9, "udpate logic device record err(%d)!!\r\n", saved);
    }
    return object;
}

int32_t kTM_SubDeviceOnline(GwModel model, const LogicDevice &device, uint8_t endpoint)
{
    if (endpoint < kGwFirstUnit || endpoint > kGwLastUnit)
        return kZ3ErrInvalidArg;
    // A unit already in the cache is not asked again and raises no second online event.
    if (kTM_GwListed(device, endpoint))
        return kZ3Ok;
    // On the wire the unit is its endpoint - 1, e.g. endpoint 17 is sent as 16.
    const uint8_t wire = static_cast<uint8_t>(endpoint - 1);
    if (model == GwModel::kAirSwitch)
        Z3LOG(9, "device online ,then,get device status,ep = %d\r\n", wire);
    else if (model == GwModel::kFreshAir)
        Z3LOG(1, "FreshAirGatewayOnlineProcess ep = %d\n", wire);
    // The send's result is ignored: the online event is queued even if the status request fails.
    kZ3IgnoreResult(kTM_GwSend(model, device.short_addr, UnitStatusOpcode(model), std::span<const uint8_t>(&wire, 1)));
    return kTM_PushEvent(kZssEvent_Online, OfflineRecord{endpoint, device.ieee_addr});
}

int32_t kTM_SubDeviceOffline(GwModel, const LogicDevice &device, uint8_t endpoint)
{
    if (endpoint < kGwFirstUnit || endpoint > kGwLastUnit)
        return kZ3ErrInvalidArg;
    // Only a unit held in the cache raises the offline event; one never listed is passed over with
    // 0.
    if (!kTM_GwListed(device, endpoint))
        return kZ3Ok;
    return kTM_PushEvent(kZssEvent_Offline, OfflineRecord{endpoint, device.ieee_addr});
}

int32_t kTM_GwPresence(GwModel model, const LogicDevice &device, std::span<const uint8_t> payload, size_t offset)
{
    // Checking offset first keeps the subtraction from wrapping when offset lies past the payload.
    if (offset > payload.size() || payload.size() - offset < kGwBitmapBytes)
        return kZ3ErrInvalidArg;
    int32_t ret = kZ3Ok;
    for (size_t w = 0; w < 4; ++w)
    {
        // Each word is read most significant byte first: bytes 0x80 0x01 give 0x8001, bits 0 and
        // 15, which in word 0 are endpoints 2 and 17.
        const uint16_t word = static_cast<uint16_t>(payload[offset + 2 * w] << 8 | payload[offset + 2 * w + 1]);
        for (size_t b = 0; b < 16; ++b)
        {
            const auto endpoint = static_cast<uint8_t>(kGwFirstUnit + 16 * w + b);
            // ret is overwritten each step, so only the endpoint 65 step decides the result and
            // earlier failures are not kept.
            ret = (word >> b & 1) != 0 ? kTM_SubDeviceOnline(model, device, endpoint)
                                       : kTM_SubDeviceOffline(model, device, endpoint);
        }
    }
    return ret;
}

void kTM_GwAppend(AttrBatch &batch, uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint64_t value)
{
    // Flushing while one free place would remain means a batch of N places holds at most N - 1
    // records.
    if (batch.entry_count + 1u >= std::size(batch.entries))
        kZ3IgnoreResult(kTM_GwFlush(batch));
    kZ3IgnoreResult(kZSS_AttrAppendValue(batch, ep, cluster, attribute, type, value));
}

int32_t kTM_GwFlush(AttrBatch &batch)
{
    if (batch.entry_count == 0)
        return kZ3Ok;
    const int32_t ret = kTM_FeedAttributes(batch);
    // The batch is emptied even when the update failed, so those records are dropped, not resent.
    batch.entry_count = 0;
    return ret;
}

int kTM_GwSnapshot(const char *name, const LogicDevice &device, uint8_t endpoint, cJSON *out, int total_extra)
{
    if (out == nullptr)
        return 0;
    const cJSON *cache = device.prop.get();
    // A single endpoint copies its members straight into out; 255 builds the combined form below.
    if (endpoint != kGwAllEndpoints)
    {
        const std::string key    = std::to_string(endpoint);
        const cJSON      *object = cJSON_GetObjectItemCaseSensitive(cache, key.c_str());
        if (!cJSON_IsObject(object))
            return 0;
        for (const cJSON *member = object->child; member != nullptr; member = member->next)
        {
            if (member->string == nullptr)
                continue;
            cJSON *copy = cJSON_Duplicate(member, true);
            // cJSON_Delete frees a copy that could not be added, and does nothing when the
            // duplicate itself failed.
            if (copy == nullptr || !cJSON_AddItemToObject(out, member->string, copy))
                cJSON_Delete(copy);
        }
        // A single endpoint always reports 0, even when members were copied.
        return 0;
    }
    JsonPtr eps(cJSON_CreateArray());
    if (!eps)
        return 0;
    int count = 0;
    // A cache that is not an object yields an empty eps and an EpTotal of total_extra alone.
    for (const cJSON *member = cJSON_IsObject(cache) ? cache->child : nullptr; member != nullptr;
         member              = member->next)
    {
        long    number = 0;
        uint8_t unit   = 0;
        // The key must survive the wire numbering both ways: "17" gives wire 16 and back 17, while
        // "1" (the bridge), "0" and "300" (wire 43, unit 44) are skipped.
        if (!cJSON_IsObject(member) || !DecimalText(member->string, number) ||
            !kTM_GwWireEndpoint(static_cast<uint8_t>(number - 1), unit) || unit != number)
            continue;
        cJSON *copy = cJSON_Duplicate(member, true);
        if (copy == nullptr || !cJSON_AddItemToArray(eps.get(), copy))
        {
            cJSON_Delete(copy);
            continue;
        }
        ++count;
        Z3LOG(1, "TM-Snap for %s gateway ep_sum(%d), prop_num(%d)\r\n", name, count, cJSON_GetArraySize(member));
    }
    cJSON_AddNumberToObject(out, "CombineDeviceFlag", 1);
    // EpTotal counts the copied units plus total_extra, e.g. 3 units with total_extra 1 give 4.
    cJSON_AddNumberToObject(out, "EpTotal", count + total_extra);
    // release hands the array to out, so eps no longer frees it.
    cJSON_AddItemToObject(out, "eps", eps.release());
    return count;
}

int32_t kTM_GwSceneAction(const char *propertyName, uint8_t endpoint, SceneExtField *out)
{
    if (propertyName == nullptr || out == nullptr)
        return kZ3ErrMissingArg;
    out->endpoint   = endpoint;
    // Only the presence of the property name is checked; its text and the value are not looked at.
    out->cluster_id = 0xFFFF;
    return kZ3Ok;
}
