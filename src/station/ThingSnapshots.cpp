// Property snapshots: see ThingSnapshots.hpp.
#include "station/ThingSnapshots.hpp"

#include <cstdio>
#include <cstring>

#include "runtime/FieldReader.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "station/DeviceAccess.hpp"
#include "identity/GatewayIdentity.hpp"

namespace {

// Adds a member and reports whether it could be created.
bool AddString(cJSON *object, const char *key, const char *text)
{
    return cJSON_AddStringToObject(object, key, text != nullptr ? text : "") != nullptr;
}

bool AddNumber(cJSON *object, const char *key, double value)
{
    return cJSON_AddNumberToObject(object, key, value) != nullptr;
}

// Copies a cached property: texts as texts, numbers (and flags) as numbers; nested
// values are kept as they are, null is left out.
bool CopyMember(cJSON *params, const cJSON *item)
{
    // An item without a key cannot be added to an object, so it is skipped without failing the
    // copy.
    if (item->string == nullptr)
        return true;
    if (cJSON_IsString(item))
        return AddString(params, item->string, item->valuestring);
    if (cJSON_IsNumber(item))
        return AddNumber(params, item->string, item->valuedouble);
    // Flags go out as numbers: true becomes 1 and false becomes 0.
    if (cJSON_IsBool(item))
        return AddNumber(params, item->string, cJSON_IsTrue(item) ? 1 : 0);
    if (cJSON_IsNull(item))
        return true;
    // Objects and arrays are deep-copied so params never shares nodes with the device's cache.
    // Only a failed copy fails the snapshot.
    cJSON *copy = cJSON_Duplicate(item, 1);
    if (copy == nullptr)
        return false;
    cJSON_AddItemToObject(params, item->string, copy);
    return true;
}

bool CopyEndpoint(cJSON *params, const cJSON *endpoint_object)
{
    // A cache entry that is not an object contributes nothing and is not an error.
    if (!cJSON_IsObject(endpoint_object))
        return true;
    for (const cJSON *item = endpoint_object->child; item != nullptr; item = item->next)
    {
        if (!CopyMember(params, item))
            return false;
    }
    return true;
}

} // namespace

int32_t kZ3GWSS_GatewaySnapShot(const char *deviceCode, cJSON *params)
{
    Z3NetInfo  net = kZ3GWSS_NetRecord();
    CcuBinding ccu = kZ3GWSS_CcuBinding();
    // The members are chained with &&, so the first one that cannot be created stops the rest and
    // leaves params partly filled. sn is the deviceCode passed in, and mac is built from the
    // network record's IEEE address.
    bool       ok  = AddNumber(params, "NetChannelState", net.NetChannelState) &&
              AddNumber(params, "WhiteListState", kZ3GWSS_WhiteListState()) &&
              AddNumber(params, "OnlineDetectionState", kZ3GWSS_OnlineDetectionState()) &&
              AddString(params, "name", kZ3GWSS_GatewayName().c_str()) && AddString(params, "sn", deviceCode) &&
              AddString(params, "IPAddress", kZ3GWSS_IpAddressText().c_str()) &&
              AddString(params, "mac", kZ3GWSS_IeeeMacTextOf(net.ieee_addr).c_str()) &&
              AddNumber(params, "Port", ccu.port) && AddString(params, "version", kZ3GWSS_VersionText().c_str()) &&
              AddNumber(params, "sceneSupport", kZ3GWSS_SceneSupport()) &&
              AddNumber(params, "ext_ZcbTTSMode", kZ3GWSS_ZcbTtsMode());
    return ok ? kZ3Ok : kZ3ErrNoMemory;
}

int32_t kZ3GWSS_DeviceSnapShot(const LogicDevice &device, uint8_t endpoint, cJSON *params)
{
    if (params == nullptr)
        return kZ3ErrMissingArg;
    // The whole-thing snapshot starts with the firmware version text; a per-endpoint snapshot does
    // not carry it.
    if (endpoint == kWholeThingKey && !AddString(params, "version", kZ3GWSS_FirmwareVersionText(device.soft_ver).c_str()))
        return kZ3ErrNoMemory;
    const BuilderDeviceHooks &hooks = kZ3GWSS_DeviceHooks();
    // A thing model that fills params itself returns true, and the cached properties are then not
    // read.
    if (hooks.model_snapshot && hooks.model_snapshot(device, endpoint, params))
        return kZ3Ok;

    const cJSON *cache = device.prop.get();
    if (!cJSON_IsObject(cache))
        return kZ3Ok;
    // The cache holds one object per endpoint. For the whole thing, every endpoint's members are
    // merged flat into params in cache order.
    if (endpoint == kWholeThingKey)
    {
        for (const cJSON *ep = cache->child; ep != nullptr; ep = ep->next)
        {
            if (!CopyEndpoint(params, ep))
                return kZ3ErrNoMemory;
        }
        return kZ3Ok;
    }
    // Three digits and a terminator hold any uint8_t, so endpoint 12 looks up key "12". An absent
    // endpoint yields null, which CopyEndpoint treats as nothing to copy.
    char key[4];
    snprintf(key, sizeof key, "%u", endpoint);
    return CopyEndpoint(params, cJSON_GetObjectItemCaseSensitive(cache, key)) ? kZ3Ok : kZ3ErrNoMemory;
}

int32_t kZ3GWSS_DeviceSnapShotOf(uint64_t ieee_addr, uint8_t endpoint, cJSON *params)
{
    if (params == nullptr)
        return kZ3ErrMissingArg;
    // In place under the list's lock: the snapshot only reads the entry, and a thing
    // model writes its cache under the same lock, so no copy of the trees is needed.
    return kZ3GWSS_ReadDevice(ieee_addr,
                              [&](const LogicDevice &device) { return kZ3GWSS_DeviceSnapShot(device, endpoint, params); });
}

// The gateway product code selects the gateway snapshot. Any other deviceCode must parse as a
// 16-digit hex IEEE address, the form kZ3GWSS_DeviceCodeText writes, or the call fails with
// invalid argument.
int32_t kZ3GWSS_SnapShot(const char *productCode, const char *deviceCode, uint8_t endpoint, cJSON *params)
{
    if (productCode == nullptr || deviceCode == nullptr || params == nullptr)
        return kZ3ErrMissingArg;
    Z3LOG(1, "Z3GW sevice station SnapShot productCode(%s),deviceCode(%s).\n", productCode, deviceCode);
    if (strcmp(productCode, kGatewayProductCode) == 0)
        return kZ3GWSS_GatewaySnapShot(deviceCode, params);
    uint64_t ieee = 0;
    if (!kUtilsParseHex(deviceCode, 16, ieee))
        return kZ3ErrInvalidArg;
    return kZ3GWSS_DeviceSnapShotOf(ieee, endpoint, params);
}
