// Thing message builders: see ThingMessageBuilders.hpp.
#include "station/ThingMessageBuilders.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "ccu/CcuLink.hpp"
#include "ccu/Envelope.hpp"
#include "ccu/ThingTables.hpp"
#include "runtime/Clock.hpp"
#include "runtime/FieldReader.hpp"
#include "runtime/ItemContainer.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "station/GatewayIdentity.hpp"

namespace {

struct DelayedPost
{
    char      topic[64]       = {};
    char      productCode[16] = {};
    char      deviceCode[24]  = {};
    OwnedJson params;
    char      method[64] = {};
    int32_t   key        = 0;
    uint64_t  due_ms     = 0;
    // A property snapshot (key: its endpoint) is built again when it leaves, so a post
    // scheduled before the values it reports were stored never carries stale ones.
    bool snapshot = false;

    bool SameSlot(const DelayedPost &o) const
    {
        return key == o.key && strcmp(topic, o.topic) == 0 && strcmp(productCode, o.productCode) == 0 &&
               strcmp(deviceCode, o.deviceCode) == 0 && strcmp(method, o.method) == 0;
    }
};

struct BuilderState
{
    ItemContainer<DelayedPost> delayed{kDelayedPostCapacity};
    std::mutex                 hooks_mutex;
    BuilderDeviceHooks         hooks;
    std::function<void()>      wake;
    std::atomic<DebugSendFn>   debug_send{nullptr};
};

BuilderState gBuild;

BuilderDeviceHooks Hooks()
{
    std::lock_guard<std::mutex> lock(gBuild.hooks_mutex);
    return gBuild.hooks;
}

void WakeLoop()
{
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(gBuild.hooks_mutex);
        wake = gBuild.wake;
    }
    if (wake)
        wake();
}

// -200 when a text is missing, else `empty_code` when one is empty, else 0.
int32_t CheckTexts(std::initializer_list<const char *> texts, int32_t empty_code = kZ3ErrInvalidArg)
{
    for (const char *t : texts)
    {
        if (t == nullptr)
            return kZ3ErrMissingArg;
    }
    for (const char *t : texts)
    {
        if (t[0] == '\0')
            return empty_code;
    }
    return kZ3Ok;
}

template <size_t N> void Field(char (&field)[N], const char *text) { kZ3CCUS_CopyField(field, N, text); }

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
    if (item->string == nullptr)
        return true;
    if (cJSON_IsString(item))
        return AddString(params, item->string, item->valuestring);
    if (cJSON_IsNumber(item))
        return AddNumber(params, item->string, item->valuedouble);
    if (cJSON_IsBool(item))
        return AddNumber(params, item->string, cJSON_IsTrue(item) ? 1 : 0);
    if (cJSON_IsNull(item))
        return true;
    cJSON *copy = cJSON_Duplicate(item, 1);
    if (copy == nullptr)
        return false;
    cJSON_AddItemToObject(params, item->string, copy);
    return true;
}

bool CopyEndpoint(cJSON *params, const cJSON *endpoint_object)
{
    if (!cJSON_IsObject(endpoint_object))
        return true;
    for (const cJSON *item = endpoint_object->child; item != nullptr; item = item->next)
    {
        if (!CopyMember(params, item))
            return false;
    }
    return true;
}

int32_t GatewaySnapShot(const char *deviceCode, cJSON *params)
{
    Z3NetInfo  net  = kZ3GWSS_NetRecord();
    CcuBinding ccu  = kZ3GWSS_CcuBinding();
    bool       ok   = AddNumber(params, "NetChannelState", net.NetChannelState) &&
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

int32_t WithDevice(uint64_t ieee_addr, const std::function<int32_t(LogicDevice &)> &fn)
{
    BuilderDeviceHooks hooks = Hooks();
    if (!hooks.with_device)
        return kZ3ErrNotFound;
    return hooks.with_device(ieee_addr, fn);
}

int32_t PostStatus(int32_t method_id, const char *info_productCode, const char *info_deviceCode,
                   const char *params_deviceCode, int32_t endpoint)
{
    int32_t rc = CheckTexts({info_productCode, info_deviceCode, params_deviceCode});
    if (rc != kZ3Ok)
        return rc;
    JsonPtr params(cJSON_CreateObject());
    if (!params || !AddString(params.get(), "deviceCode", params_deviceCode) ||
        !AddNumber(params.get(), "epNum", endpoint))
        return kZ3ErrNoMemory;
    return kZ3GWSS_PostNow(kZ3CCUS_MethodTopic(method_id), info_productCode, info_deviceCode, params.get(),
                           kZ3CCUS_MethodName(method_id));
}

} // namespace

// ---- hooks ----

void kZ3GWSS_SetDeviceHooks(BuilderDeviceHooks hooks)
{
    std::lock_guard<std::mutex> lock(gBuild.hooks_mutex);
    gBuild.hooks = std::move(hooks);
}

void kZ3GWSS_SetDebugSender(DebugSendFn send) { gBuild.debug_send.store(send); }

Z3SendResult kZ3GWSS_SendToDebugger(const char *json)
{
    if (json == nullptr)
        return kZ3ErrMissingArg;
    DebugSendFn debug = gBuild.debug_send.load();
    if (debug == nullptr)
        return std::nullopt;
    return debug(json);
}

void kZ3GWSS_SetDelayedPostWake(std::function<void()> wake)
{
    std::lock_guard<std::mutex> lock(gBuild.hooks_mutex);
    gBuild.wake = std::move(wake);
}

// ---- post primitive and delayed posts ----

int32_t kZ3GWSS_PostNow(const char *topic, const char *productCode, const char *deviceCode, const cJSON *params,
                        const char *method)
{
    int32_t rc = CheckTexts({topic, productCode, deviceCode, method});
    if (rc != kZ3Ok)
        return rc;
    if (params == nullptr)
        return kZ3ErrMissingArg;
    JsonPtr envelope = kZ3CCUS_BuildPost(topic, productCode, deviceCode, params, method);
    if (!envelope)
        return kZ3ErrNoMemory;
    std::string text = kZ3CCUS_PrintEnvelope(envelope.get());
    if (text.empty())
        return kZ3ErrNoMemory;
    // The CCU is who the post is for: its send is the result. The debugger's copy is a
    // courtesy; its failures are logged by the debug transport.
    const int32_t sent  = kZ3CCUS_SendToCcu(text.c_str());
    DebugSendFn   debug = gBuild.debug_send.load();
    if (debug != nullptr)
        kZ3IgnoreResult(debug(text.c_str()));
    return sent;
}

namespace {

int32_t PostLater(const char *topic, const char *productCode, const char *deviceCode, const char *method,
                  const cJSON *params, int32_t key, int32_t delay_ms, bool replace, bool snapshot)
{
    int32_t rc = CheckTexts({topic, productCode, deviceCode, method});
    if (rc != kZ3Ok)
        return rc;
    if (params == nullptr)
        return kZ3ErrMissingArg;
    if (delay_ms <= 0)
        return kZ3GWSS_PostNow(topic, productCode, deviceCode, params, method);

    DelayedPost post;
    Field(post.topic, topic);
    Field(post.productCode, productCode);
    Field(post.deviceCode, deviceCode);
    Field(post.method, method);
    post.key      = key;
    post.due_ms   = kClock_NowMs() + static_cast<uint64_t>(delay_ms);
    post.snapshot = snapshot;
    post.params.reset(cJSON_Duplicate(params, 1));
    if (!post.params)
        return kZ3ErrNoMemory;

    bool replaced = false;
    if (replace)
    {
        gBuild.delayed.visit([&](DelayedPost &waiting) {
            if (!waiting.SameSlot(post))
                return kVisitContinue;
            waiting  = std::move(post);
            replaced = true;
            return kVisitStop;
        });
    }
    if (!replaced)
    {
        rc = gBuild.delayed.insert(-1, std::move(post));
        if (rc != kZ3Ok)
        {
            Z3LOG(9, "delayed post list refused(%d) %s for %s!!\r\n", rc, topic, deviceCode);
            return rc;
        }
    }
    WakeLoop();
    return kZ3Ok;
}

} // namespace

int32_t kZ3GWSS_PostLater(const char *topic, const char *productCode, const char *deviceCode, const char *method,
                          const cJSON *params, int32_t key, int32_t delay_ms, bool replace)
{
    return PostLater(topic, productCode, deviceCode, method, params, key, delay_ms, replace, false);
}

int32_t kZ3GWSS_PostSnapshotLater(const char *productCode, const char *deviceCode, uint8_t endpoint, int32_t delay_ms)
{
    JsonPtr params(cJSON_CreateObject());
    if (!params)
        return kZ3ErrNoMemory;
    int32_t rc = kZ3GWSS_SnapShot(productCode, deviceCode, endpoint, params.get());
    if (rc != kZ3Ok)
        return rc;
    return PostLater(kZ3CCUS_MethodTopic(kThingPropertyPost), productCode, deviceCode,
                     kZ3CCUS_MethodName(kThingPropertyPost), params.get(), endpoint, delay_ms, true, true);
}

int32_t kZ3GWSS_DelayedPostTick()
{
    // Due posts are taken out under the list's lock and sent after it is released, so
    // a slow send never holds up a thread that is adding a post.
    const uint64_t           now = kClock_NowMs();
    std::vector<DelayedPost> due;
    gBuild.delayed.visit([&](DelayedPost &post) {
        if (post.due_ms > now)
            return kVisitContinue;
        due.push_back(std::move(post));
        return kVisitRemove;
    });
    for (DelayedPost &post : due)
    {
        if (post.snapshot)
        {
            JsonPtr fresh(cJSON_CreateObject());
            if (fresh && kZ3GWSS_SnapShot(post.productCode, post.deviceCode, static_cast<uint8_t>(post.key),
                                          fresh.get()) == kZ3Ok)
                post.params.reset(fresh.release());
        }
        kZ3IgnoreResult(kZ3GWSS_PostNow(post.topic, post.productCode, post.deviceCode, post.params.get(), post.method));
    }
    return static_cast<int32_t>(due.size());
}

uint64_t kZ3GWSS_DelayedPostNextDue()
{
    uint64_t earliest = kWorkerIdle;
    gBuild.delayed.visit([&](DelayedPost &post) {
        earliest = std::min(earliest, post.due_ms);
        return kVisitContinue;
    });
    return earliest;
}

int32_t kZ3GWSS_DelayedPostCount() { return gBuild.delayed.list_count(); }

// ---- snapshots ----

int32_t kZ3GWSS_DeviceSnapShot(const LogicDevice &device, uint8_t endpoint, cJSON *params)
{
    if (params == nullptr)
        return kZ3ErrMissingArg;
    if (endpoint == kWholeThingKey && !AddString(params, "version", kZ3GWSS_FirmwareVersionText(device.soft_ver).c_str()))
        return kZ3ErrNoMemory;
    BuilderDeviceHooks hooks = Hooks();
    if (hooks.model_snapshot && hooks.model_snapshot(device, endpoint, params))
        return kZ3Ok;

    const cJSON *cache = device.prop.get();
    if (!cJSON_IsObject(cache))
        return kZ3Ok;
    if (endpoint == kWholeThingKey)
    {
        for (const cJSON *ep = cache->child; ep != nullptr; ep = ep->next)
        {
            if (!CopyEndpoint(params, ep))
                return kZ3ErrNoMemory;
        }
        return kZ3Ok;
    }
    char key[4];
    snprintf(key, sizeof key, "%u", endpoint);
    return CopyEndpoint(params, cJSON_GetObjectItemCaseSensitive(cache, key)) ? kZ3Ok : kZ3ErrNoMemory;
}

int32_t kZ3GWSS_SnapShot(const char *productCode, const char *deviceCode, uint8_t endpoint, cJSON *params)
{
    if (productCode == nullptr || deviceCode == nullptr || params == nullptr)
        return kZ3ErrMissingArg;
    Z3LOG(1, "Z3GW sevice station SnapShot productCode(%s),deviceCode(%s).\n", productCode, deviceCode);
    if (strcmp(productCode, kGatewayProductCode) == 0)
        return GatewaySnapShot(deviceCode, params);
    uint64_t ieee = 0;
    if (!kUtilsParseHex(deviceCode, 16, ieee))
        return kZ3ErrInvalidArg;
    return WithDevice(ieee, [&](LogicDevice &device) { return kZ3GWSS_DeviceSnapShot(device, endpoint, params); });
}

int32_t kZ3GWSS_PostGatewayProperties(int32_t delay_ms)
{
    std::string device_code = kZ3GWSS_DeviceCode();
    int32_t     rc          = kZ3GWSS_PostSnapshotLater(kGatewayProductCode, device_code.c_str(), kWholeThingKey, delay_ms);
    if (rc != kZ3Ok)
        Z3LOG(8, "gateway property post refused(%d)\r\n", rc);
    return rc;
}

// ---- message builders ----

int32_t kZ3GWSS_PostTopoAdd(const char *info_productCode, const char *info_deviceCode,
                            const char *params_productCode, const char *params_deviceCode, const char *mac_text,
                            const char *firmware_version, int32_t delay_ms)
{
    int32_t rc = CheckTexts(
        {info_productCode, info_deviceCode, params_productCode, params_deviceCode, mac_text, firmware_version}, kZ3ErrFieldsMissing);
    if (rc != kZ3Ok)
        return rc == kZ3ErrMissingArg ? kZ3ErrInvalidArg : rc;
    JsonPtr params(cJSON_CreateObject());
    if (!params)
        return kZ3ErrNoMemory;
    bool ok = AddString(params.get(), "deviceCode", params_deviceCode) &&
              AddString(params.get(), "productCode", params_productCode) && AddString(params.get(), "mac", mac_text);
    if (strcmp(params_productCode, kGatewayProductCode) == 0)
        ok = ok && AddString(params.get(), "sceneSupport", "1");
    else
        ok = ok && AddString(params.get(), "version", firmware_version);
    if (!ok)
        return kZ3ErrNoMemory;
    return kZ3GWSS_PostLater(kZ3CCUS_MethodTopic(kThingTopoAdd), info_productCode, info_deviceCode,
                             kZ3CCUS_MethodName(kThingTopoAdd), params.get(), kWholeThingKey, delay_ms, false);
}

int32_t kZ3GWSS_PostGatewayAnnouncement(int32_t delay_ms)
{
    std::string code    = kZ3GWSS_DeviceCode();
    std::string mac     = kZ3GWSS_IeeeMacText();
    std::string version = kZ3GWSS_VersionText();
    return kZ3GWSS_PostTopoAdd(kGatewayProductCode, code.c_str(), kGatewayProductCode, code.c_str(), mac.c_str(),
                               version.c_str(), delay_ms);
}

int32_t kZ3GWSS_PostTopoDelete(const char *info_productCode, const char *info_deviceCode,
                               const char *params_productCode, const char *params_deviceCode)
{
    int32_t rc = CheckTexts({info_productCode, info_deviceCode, params_productCode, params_deviceCode});
    if (rc != kZ3Ok)
        return rc;
    JsonPtr params(cJSON_CreateObject());
    if (!params || !AddString(params.get(), "deviceCode", params_deviceCode) ||
        !AddString(params.get(), "productCode", params_productCode))
        return kZ3ErrNoMemory;
    return kZ3GWSS_PostNow(kZ3CCUS_MethodTopic(kThingTopoDelete), info_productCode, info_deviceCode, params.get(),
                           kZ3CCUS_MethodName(kThingTopoDelete));
}

int32_t kZ3GWSS_PostOnline(const char *info_productCode, const char *info_deviceCode,
                           const char *params_deviceCode, int32_t endpoint)
{
    return PostStatus(kThingStatusOnline, info_productCode, info_deviceCode, params_deviceCode, endpoint);
}

int32_t kZ3GWSS_PostOffline(const char *info_productCode, const char *info_deviceCode,
                            const char *params_deviceCode, int32_t endpoint)
{
    return PostStatus(kThingStatusOffline, info_productCode, info_deviceCode, params_deviceCode, endpoint);
}

const char *kZ3GWSS_AlarmPropertyName(int32_t alarm_type)
{
    static constexpr const char *kNames[] = {
        "Power",        "SosState",         "WaterSensorState", "MotionAlarmState", "ContactState", "GasSensorState",
        "SmokeSensorState", "DismantleState", "SensorState",      "ContactState",     "AlarmState",   "AlarmState",
    };
    if (alarm_type < 0 || alarm_type >= static_cast<int32_t>(std::size(kNames)))
        return nullptr;
    return kNames[alarm_type];
}

int32_t kZ3GWSS_PostAlarm(const char *productCode, const char *deviceCode, int32_t alarm_type, int32_t value)
{
    int32_t rc = CheckTexts({productCode, deviceCode});
    if (rc != kZ3Ok)
        return rc;
    Z3LOG(1, "Z3GW sevice station IAS Alarm deviceCode(%s).\n", deviceCode);
    JsonPtr params(cJSON_CreateObject());
    if (!params)
        return kZ3ErrNoMemory;
    const char *name = kZ3GWSS_AlarmPropertyName(alarm_type);
    if (name != nullptr && !AddNumber(params.get(), name, value))
        return kZ3ErrNoMemory;
    return kZ3GWSS_PostNow(kZ3CCUS_AlarmTopic(alarm_type), productCode, deviceCode, params.get(),
                           kZ3CCUS_AlarmMethod(alarm_type));
}

int32_t kZ3GWSS_PostSceneRecall(const char *productCode, const char *deviceCode, int32_t scene_number)
{
    int32_t rc = CheckTexts({productCode, deviceCode});
    if (rc != kZ3Ok)
        return rc;
    JsonPtr params(cJSON_CreateObject());
    if (!params || !AddNumber(params.get(), "SceneNum", scene_number))
        return kZ3ErrNoMemory;
    return kZ3GWSS_PostNow(kZ3CCUS_MethodTopic(kThingSceneRecallPost), productCode, deviceCode, params.get(),
                           kZ3CCUS_MethodName(kThingSceneRecallPost));
}

std::string kZ3GWSS_DeviceProductCode(uint64_t ieee_addr)
{
    uint32_t product_id = 0;
    int32_t  rc         = WithDevice(ieee_addr, [&](LogicDevice &device) {
        product_id = device.product_id;
        return kZ3Ok;
    });
    return rc == kZ3Ok ? std::to_string(product_id) : std::string(kThingUnknown);
}

std::string kZ3GWSS_DeviceCodeText(uint64_t ieee_addr)
{
    char text[17];
    snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(ieee_addr));
    return text;
}

int32_t kZ3GWSS_RunDeviceService(uint64_t ieee_addr, const char *method, const cJSON *params, cJSON *data,
                                 PendingReply *reply)
{
    if (method == nullptr)
        return kZ3ErrMissingArg;
    BuilderDeviceHooks hooks = Hooks();
    return WithDevice(ieee_addr, [&](LogicDevice &device) -> int32_t {
        if (!hooks.run_service)
            return kZ3ErrNoHandler;
        if (reply != nullptr)
        {
            reply->short_addr  = device.short_addr;
            reply->entry_count = 0;
        }
        return hooks.run_service(device, method, params, data, reply);
    });
}

void kZ3GWSS_BuildersReset()
{
    gBuild.delayed.clear();
    {
        std::lock_guard<std::mutex> lock(gBuild.hooks_mutex);
        gBuild.hooks = BuilderDeviceHooks{};
        gBuild.wake  = nullptr;
    }
    gBuild.debug_send.store(nullptr);
}
