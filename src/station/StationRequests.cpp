// Service station: the routes of a thing message and the gateway's own methods. See
// ServiceStation.hpp.
//
// Params come from the CCU or the debugger and are untrusted: a member of the wrong
// JSON type is refused rather than read as 0 or as an empty text, and texts are cut to
// their fields.
#include <atomic>
#include <cstring>
#include <string>

#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/FieldReader.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "station/GatewayIdentity.hpp"
#include "station/ServiceStation.hpp"
#include "station/ServiceStationState.hpp"
#include "station/ThingMessageBuilders.hpp"
#include "zcb/MsgDriver.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

constexpr const char *kExtendPrefix     = "/extend/";
constexpr const char *kVirtualDevice    = "VirtualDevice";
constexpr const char *kDeviceTable      = "z3_logic_devices";
constexpr const char *kTtsModeOnFrame   = "<zvsper-dG1SetReq>{1}";
constexpr const char *kTtsModeOffFrame  = "<zvsper-dG1SetReq>{0}";
constexpr uint8_t     kLeaveAllEndpoints = 255;

// ---- params ----

// A member that is present and not JSON null; null otherwise. Keys are matched
// case-insensitively, as everywhere in the envelope.
const cJSON *Present(const cJSON *params, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(params, key);
    return item == nullptr || cJSON_IsNull(item) ? nullptr : item;
}

// The three states are reported as booleans by property get, so a CCU may send them
// back as booleans: both count as numbers.
bool IsNumberLike(const cJSON *item) { return cJSON_IsNumber(item) || cJSON_IsBool(item); }

int32_t NumberOf(const cJSON *item)
{
    if (cJSON_IsBool(item))
        return cJSON_IsTrue(item) ? 1 : 0;
    return item->valueint; // cJSON saturates it to the int range
}

// ---- hooks of later modules ----

int32_t CallHook(const std::atomic<StationRequestFn> &hook, const char *what, const ThingMessage &message,
                 cJSON *data)
{
    StationRequestFn fn = hook.load();
    if (fn == nullptr)
    {
        Z3LOG(8, "%s not available: %s answered as unsupported\r\n", what, message.method);
        return -202;
    }
    return fn(message, data);
}

// ---- the join window ----

// Opening needs fewer than 512 stored devices; a table that cannot be counted is not
// taken for an empty one. Closing is always carried out: a window the CCU asked to
// close must not stay open because the table is full.
int32_t SetJoinWindow(int32_t state)
{
    if (state == 0)
    {
        kZSS_PermitJoining(0);
        return 0;
    }
    int32_t rows = 0;
    int32_t rc   = kZDB_CountRows(kDeviceTable, &rows);
    if (rc != 0)
    {
        Z3LOG(9, "join window not opened: device rows cannot be counted(%d)!!\r\n", rc);
        return rc;
    }
    if (rows >= kStationJoinRowLimit)
    {
        Z3LOG(8, "join window not opened: %d device rows (limit %d)\r\n", rows, kStationJoinRowLimit);
        return 0;
    }
    kZSS_PermitJoining(kStationJoinWindowS);
    return 0;
}

// ---- gateway methods ----

int32_t PropertySet(const ThingMessage &message, cJSON *) { return kZ3GWSS_GatewayPropertySet(message.params.get()); }

int32_t PropertyGet(const ThingMessage &message, cJSON *data)
{
    return kZ3GWSS_GatewayPropertyGet(message.params.get(), data);
}

int32_t RestoreFactory(const ThingMessage &, cJSON *)
{
    Z3LOG(8, "Gateway restore factory now!!!\r\n");
    return 0;
}

int32_t WhiteList(const ThingMessage &, cJSON *) { return 0; }

int32_t CloudStatus(const ThingMessage &message, cJSON *)
{
    const cJSON *status = Present(message.params.get(), "status");
    if (cJSON_IsNumber(status) && status->valueint == 1)
    {
        int32_t rc = kZ3GWSS_PostGatewayAnnouncement(0);
        if (rc != 0)
            Z3LOG(8, "gateway announcement failed(%d)\r\n", rc);
    }
    return 0;
}

int32_t AddScene(const ThingMessage &message, cJSON *data)
{
    return CallHook(kStationState().hooks.add_scene, "scenes", message, data);
}

int32_t DeleteScene(const ThingMessage &message, cJSON *data)
{
    return CallHook(kStationState().hooks.delete_scene, "scenes", message, data);
}

int32_t ExecuteScene(const ThingMessage &message, cJSON *data)
{
    return CallHook(kStationState().hooks.execute_scene, "scenes", message, data);
}

// One listed device: the removal event (the device manager deletes its rows and
// reports it), then the leave request, or the virtual device link's removal.
int32_t RemoveDevice(const DeviceEntry &device)
{
    // The rows go first: with storage refusing, the device would be sent away while the
    // gateway kept listing it (and stored it for the next start), and the CCU was told
    // it was removed. Refused, nothing is changed and the CCU gets the failure.
    if (int32_t stored = kZDB_DeleteDevice(device.ieee_addr); stored != 0)
    {
        Z3LOG(9, "device(%016llX) not removed: its rows cannot be deleted(%d)!!\r\n",
              static_cast<unsigned long long>(device.ieee_addr), stored);
        return stored;
    }
    LeaveRecord leave;
    leave.ieee_addr  = device.ieee_addr;
    leave.short_addr = device.short_addr;
    leave.endpoint   = kLeaveAllEndpoints;
    int32_t pushed   = Z3SS_PushEvent(kZssEvent_Left, leave);
    if (pushed != 0)
        Z3LOG(9, "device(%016llX) removal event refused(%d)!!\r\n", static_cast<unsigned long long>(device.ieee_addr),
              pushed);

    int32_t sent;
    if (strncmp(device.strPtype, kVirtualDevice, sizeof device.strPtype) == 0)
    {
        StationVirtualRemoveFn remove = kStationState().hooks.virtual_remove.load();
        sent                          = remove != nullptr ? remove(device.short_addr) : -202;
    }
    else
        sent = kZSS_LeaveDevice(device.short_addr, device.ieee_addr, 0);
    if (sent != 0)
        Z3LOG(9, "device(%016llX) leave request failed(%d)!!\r\n", static_cast<unsigned long long>(device.ieee_addr),
              sent);
    return pushed != 0 ? pushed : sent;
}

int32_t TopoChange(const ThingMessage &message, cJSON *data)
{
    const cJSON *params  = message.params.get();
    const cJSON *type    = Present(params, "changeType");
    const cJSON *devices = Present(params, "devices");
    if (!cJSON_IsNumber(type) || type->valueint != 1 || !cJSON_IsArray(devices) || cJSON_GetArraySize(devices) == 0)
        return 0;
    int32_t      result = 0;
    const cJSON *element;
    cJSON_ArrayForEach(element, devices)
    {
        const cJSON *code = cJSON_GetObjectItem(element, "deviceCode");
        if (!cJSON_IsString(code))
        {
            Z3LOG(8, "device removal without a deviceCode text refused\r\n");
            result = -201;
            continue;
        }
        // Every deviceCode asked for, even when repeated: the data holds the key once per device.
        cJSON_AddItemToObject(data, "deviceCode", cJSON_CreateString(code->valuestring));
        Z3LOG(1, "Z3GW remove device deviceCode(%s).\n", code->valuestring);
        uint64_t ieee = 0;
        if (!kUtilsParseHex(code->valuestring, 16, ieee))
        {
            Z3LOG(8, "device removal of deviceCode(%.24s) refused: not a device code\r\n", code->valuestring);
            result = -201;
            continue;
        }
        DeviceEntry device;
        if (kZDM_FindByIeee(ieee, &device) != 0)
            continue; // not listed: nothing to remove
        result = RemoveDevice(device);
    }
    return result;
}

struct GatewayMethod
{
    const char *method;
    int32_t (*handle)(const ThingMessage &message, cJSON *data);
};

// Compared exactly, in this order.
constexpr GatewayMethod kGatewayMethods[] = {
    {"thing.service.property.set", PropertySet},
    {"thing.service.property.get", PropertyGet},
    {"thing.service.restoreFactory", RestoreFactory},
    {"thing.service.addWhiteList", WhiteList},
    {"thing.service.deleteWhiteList", WhiteList},
    {"thing.service.getWhiteList", WhiteList},
    {"thing.service.cloudStatus", CloudStatus},
    {"thing.service.addScene", AddScene},
    {"thing.service.updateScene", AddScene},
    {"thing.service.deleteScene", DeleteScene},
    {"thing.service.executeScene", ExecuteScene},
    {"thing.topo.change", TopoChange},
};

int32_t GatewayRequest(const ThingMessage &message, cJSON *data)
{
    for (const GatewayMethod &m : kGatewayMethods)
    {
        if (strcmp(m.method, message.method) == 0)
            return m.handle(message, data);
    }
    Z3LOG(8, "gateway method(%s) not supported\r\n", message.method);
    return -202;
}

// A device's request runs its product type's service slot on a copy of its entry, so
// a slot that waits for the device holds no lock and a device removed meanwhile is
// never touched.
int32_t DeviceRequest(const ThingMessage &message, cJSON *data, PendingReply &pending)
{
    uint64_t ieee = 0;
    if (!kUtilsParseHex(message.deviceCode, 16, ieee))
    {
        Z3LOG(8, "request for deviceCode(%s): not a device code(%d)\r\n", message.deviceCode, -900);
        return -900;
    }
    int32_t rc = kZ3GWSS_RunDeviceService(ieee, message.method, message.params.get(), data, &pending);
    if (rc == -900)
        Z3LOG(8, "request for deviceCode(%s): device not listed\r\n", message.deviceCode);
    else if (rc == -908)
        Z3LOG(8, "request for deviceCode(%s): no service for its product type\r\n", message.deviceCode);
    return rc;
}

} // namespace

int32_t kZ3GWSS_Dispatch(const ThingMessage &message, cJSON *data, PendingReply &pending)
{
    Z3LOG(3, "INM-Handle[%s]: msgtype(%s), productId(%s), deviceCode(%s), msgId(%s), method(%s), code(%d)\r\n",
          message.is_request != 0 ? "REQ" : "RSP", message.msgtype, message.productCode, message.deviceCode,
          message.msgId, message.method, message.code);
    // A reply asks for nothing: it is logged above and goes no further.
    if (message.is_request == 0)
        return 0;
    if (strncmp(message.msgtype, kExtendPrefix, strlen(kExtendPrefix)) == 0)
        return CallHook(kStationState().hooks.extend, "debug methods", message, data);
    if (strcmp(message.productCode, kGatewayProductCode) != 0)
        return DeviceRequest(message, data, pending);
    return GatewayRequest(message, data);
}

int32_t kZ3GWSS_GatewayPropertySet(const cJSON *params)
{
    if (!cJSON_IsObject(params))
        return -201;
    const cJSON *net_state = Present(params, "NetChannelState");
    const cJSON *white     = Present(params, "WhiteListState");
    const cJSON *name      = Present(params, "name");
    const cJSON *online    = Present(params, "OnlineDetectionState");
    const cJSON *tts_mode  = Present(params, "ext_ZcbTTSMode");

    // Checked before anything is applied: a request is carried out whole or refused.
    struct Expected
    {
        const char  *key;
        const cJSON *item;
        bool         text;
    };
    const Expected members[] = {{"NetChannelState", net_state, false},
                                {"WhiteListState", white, false},
                                {"name", name, true},
                                {"OnlineDetectionState", online, false},
                                {"ext_ZcbTTSMode", tts_mode, false}};
    for (const Expected &m : members)
    {
        if (m.item != nullptr && (m.text ? !cJSON_IsString(m.item) : !IsNumberLike(m.item)))
        {
            Z3LOG(8, "gateway property set refused: %s is not a %s\r\n", m.key, m.text ? "text" : "number");
            return -201;
        }
    }

    int32_t result  = 0;
    bool    changed = false;
    if (net_state != nullptr)
    {
        int32_t value = NumberOf(net_state);
        changed       = value != kZ3GWSS_NetRecord().NetChannelState;
        result        = SetJoinWindow(value);
    }
    if (white != nullptr && NumberOf(white) != kZ3GWSS_WhiteListState())
    {
        kZ3GWSS_SetWhiteListState(NumberOf(white));
        changed = true;
    }
    if (name != nullptr)
    {
        char text[kGatewayNameSize];
        kZ3CCUS_CopyField(text, sizeof text, name->valuestring);
        if (kZ3GWSS_GatewayName() != text)
        {
            // Stored first: a name the database refused would be lost at the next start
            // while the CCU was told it was taken.
            int32_t rc = kZDB_SaveGatewayName(text);
            if (rc != 0)
            {
                Z3LOG(9, "gateway name not saved(%d), kept!!\r\n", rc);
                result = rc;
            }
            else
            {
                kZ3GWSS_SetGatewayName(text);
                changed = true;
            }
        }
    }
    if (online != nullptr && NumberOf(online) != kZ3GWSS_OnlineDetectionState())
    {
        kZ3GWSS_SetOnlineDetectionState(NumberOf(online));
        changed = true;
    }
    if (tts_mode != nullptr)
    {
        int32_t value   = NumberOf(tts_mode);
        int32_t current = kZ3GWSS_ZcbTtsMode();
        Z3LOG(6, "ext_ZcbTTSMode: cur(%d), new(%d)\r\n", current, value);
        if (value != current)
        {
            int32_t rc = kZZcbDri_MsgPost(value != 0 ? kTtsModeOnFrame : kTtsModeOffFrame);
            if (rc != 0)
            {
                // The coprocessor was not told: the mode stays as it is.
                Z3LOG(9, "send message err(%d)!!\r\n", rc);
                result = rc;
            }
            else
            {
                kZ3GWSS_SetZcbTtsMode(value);
                kZZcbDri_SetTtsMode(value);
            }
        }
        changed = true; // the snapshot goes out whatever else changed
    }
    if (changed)
        kZ3IgnoreResult(kZ3GWSS_PostGatewayProperties(kStationSnapshotDelayMs)); // refusals are logged there
    return result;
}

int32_t kZ3GWSS_GatewayPropertyGet(const cJSON *params, cJSON *data)
{
    if (!cJSON_IsObject(params) || data == nullptr)
        return -201;
    auto wanted = [&](const char *key) { return Present(params, key) != nullptr; };
    bool ok     = true;
    auto flag   = [&](const char *key, int32_t value) {
        if (wanted(key))
            ok = ok && cJSON_AddBoolToObject(data, key, value != 0) != nullptr;
    };
    auto text = [&](const char *key, const std::string &value) {
        if (wanted(key))
            ok = ok && cJSON_AddStringToObject(data, key, value.c_str()) != nullptr;
    };
    flag("NetChannelState", kZ3GWSS_NetRecord().NetChannelState);
    flag("WhiteListState", kZ3GWSS_WhiteListState());
    flag("OnlineDetectionState", kZ3GWSS_OnlineDetectionState());
    text("name", kZ3GWSS_GatewayName());
    text("sn", kZ3GWSS_DeviceCode());
    text("mac", kZ3GWSS_IeeeMacText());
    text("version", kZ3GWSS_VersionText());
    if (wanted("ext_ZcbTTSMode"))
        ok = ok && cJSON_AddNumberToObject(data, "ext_ZcbTTSMode", kZ3GWSS_ZcbTtsMode()) != nullptr;
    return ok ? 0 : -3;
}
