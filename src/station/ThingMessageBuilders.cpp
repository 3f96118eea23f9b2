// Thing message builders: see ThingMessageBuilders.hpp.
#include "station/ThingMessageBuilders.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "ccu/Envelope.hpp"
#include "ccu/ThingTables.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "station/DelayedPosts.hpp"
#include "station/DeviceAccess.hpp"
#include "identity/GatewayIdentity.hpp"
#include "station/ThingPost.hpp"
#include "station/ThingSnapshots.hpp"

namespace {

// Defaults the empty-text result to the invalid-argument code. A null text gives the
// missing-argument code before any emptiness check.
int32_t CheckTexts(std::initializer_list<const char *> texts, int32_t empty_code = kZ3ErrInvalidArg)
{
    return kZ3GWSS_CheckTexts(texts, empty_code);
}

// Adds a member and reports whether it could be created.
bool AddString(cJSON *object, const char *key, const char *text)
{
    // A null text is written as an empty string. The result is false only when cJSON could not
    // create the member.
    return cJSON_AddStringToObject(object, key, text != nullptr ? text : "") != nullptr;
}

bool AddNumber(cJSON *object, const char *key, double value)
{
    return cJSON_AddNumberToObject(object, key, value) != nullptr;
}

// Shared body of the online and offline posts. All three texts must be non-null and non-empty;
// params then carries deviceCode and the endpoint as epNum, and the method id picks both the topic
// and the method name.
int32_t PostStatus(int32_t method_id, const char *info_productCode, const char *info_deviceCode,
                   const char *params_deviceCode, int32_t endpoint)
{
    int32_t rc = CheckTexts({info_productCode, info_deviceCode, params_deviceCode});
    if (rc != kZ3Ok)
        return rc;
    // JsonPtr owns params, so every early return frees it. Post now takes only a const view of the
    // tree during the call.
    JsonPtr params(cJSON_CreateObject());
    if (!params || !AddString(params.get(), "deviceCode", params_deviceCode) ||
        !AddNumber(params.get(), "epNum", endpoint))
        return kZ3ErrNoMemory;
    return kZ3GWSS_PostNow(kZ3CCUS_MethodTopic(method_id), info_productCode, info_deviceCode, params.get(),
                           kZ3CCUS_MethodName(method_id));
}

} // namespace

int32_t kZ3GWSS_PostGatewayProperties(int32_t delay_ms)
{
    std::string device_code = kZ3GWSS_DeviceCode();
    // Queues a whole-thing snapshot post of the gateway after delay_ms. A refusal, such as a full
    // list, is logged at level 8 and returned.
    int32_t     rc          = kZ3GWSS_PostSnapshotLater(kGatewayProductCode, device_code.c_str(), kWholeThingKey, delay_ms);
    if (rc != kZ3Ok)
        Z3LOG(8, "gateway property post refused(%d)\r\n", rc);
    return rc;
}

int32_t kZ3GWSS_PostTopoAdd(const char *info_productCode, const char *info_deviceCode,
                            const char *params_productCode, const char *params_deviceCode, const char *mac_text,
                            const char *firmware_version, int32_t delay_ms)
{
    // Empty texts give the fields-missing code. A null one comes back as missing-argument and is
    // turned into invalid-argument below.
    int32_t rc = CheckTexts(
        {info_productCode, info_deviceCode, params_productCode, params_deviceCode, mac_text, firmware_version}, kZ3ErrFieldsMissing);
    if (rc != kZ3Ok)
        return rc == kZ3ErrMissingArg ? kZ3ErrInvalidArg : rc;
    JsonPtr params(cJSON_CreateObject());
    if (!params)
        return kZ3ErrNoMemory;
    bool ok = AddString(params.get(), "deviceCode", params_deviceCode) &&
              AddString(params.get(), "productCode", params_productCode) && AddString(params.get(), "mac", mac_text);
    // Only a params productCode equal to the gateway's gets sceneSupport "1" instead of a version.
    // firmware_version must still be non-empty for the gateway, because it is checked above.
    if (strcmp(params_productCode, kGatewayProductCode) == 0)
        ok = ok && AddString(params.get(), "sceneSupport", "1");
    else
        ok = ok && AddString(params.get(), "version", firmware_version);
    if (!ok)
        return kZ3ErrNoMemory;
    // Queued with delay_ms, the whole-thing key and replace off. The gateway announcement is the
    // caller that passes the gateway's own code for both info and params.
    return kZ3GWSS_PostLater(kZ3CCUS_MethodTopic(kThingTopoAdd), info_productCode, info_deviceCode,
                             kZ3CCUS_MethodName(kThingTopoAdd), params.get(), kWholeThingKey, delay_ms, false);
}

int32_t kZ3GWSS_PostGatewayAnnouncement(int32_t delay_ms)
{
    // The identity texts are held in local strings so their c_str pointers stay valid for the
    // whole call.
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
    // Indexed by alarm type 0 to 11; for example, type 2 gives "WaterSensorState". Types 4 and 9
    // share ContactState, and types 10 and 11 share AlarmState.
    static constexpr const char *kNames[] = {
        "Power",        "SosState",         "WaterSensorState", "MotionAlarmState", "ContactState", "GasSensorState",
        "SmokeSensorState", "DismantleState", "SensorState",      "ContactState",     "AlarmState",   "AlarmState",
    };
    // Any type that is negative or 12 and up gives null instead of reading past the array.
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
    // With no name the number is left out, but the post still goes out with empty params, on the
    // topic and method the alarm table picks for the type.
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

std::string kZ3GWSS_DeviceCodeText(uint64_t ieee_addr)
{
    char text[17];
    // Sixteen zero-padded upper-case hex digits plus the terminator fill the buffer exactly. For
    // example, 0x124B0012345678 becomes "00124B0012345678".
    snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(ieee_addr));
    return text;
}

void kZ3GWSS_BuildersReset()
{
    // Clears the delayed list, the device hooks and the post primitive's debug sender, each
    // through its own module's reset.
    kZ3GWSS_DelayedPostsReset();
    kZ3GWSS_DeviceAccessReset();
    kZ3GWSS_PostReset();
}
