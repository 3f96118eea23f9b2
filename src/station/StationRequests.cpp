// Service station: the routes of a thing message and the gateway's own methods. See
// ServiceStation.hpp.
//
// Params come from the CCU or the debugger and are untrusted: a member of the wrong
// JSON type is refused rather than read as 0 or as an empty text, and texts are cut to
// their fields.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <string>
#include <strings.h>
#include <vector>

#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "runtime/FieldReader.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/TextUtils.hpp"
#include "identity/GatewayIdentity.hpp"
#include "station/ServiceStation.hpp"
#include "station/ServiceStationState.hpp"
#include "station/DeviceAccess.hpp"
#include "station/ThingMessageBuilders.hpp"
#include "zcb/MsgDriver.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

// Envelope fields come from the network: they are logged escaped, and the refusals they
// can set off at will are flood-gated.
std::string Shown(const char *text) { return kUtilsEscapeText(text != nullptr ? text : "", 64); }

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

int32_t NumberOf(const cJSON *item)
{
    if (cJSON_IsBool(item))
        return cJSON_IsTrue(item) ? 1 : 0;
    return item->valueint; // cJSON saturates it to the int range
}

// A flag's value: 0 or 1, or a boolean (property get answers the states as booleans,
// so a CCU may send them back so).
bool IsFlag(const cJSON *item)
{
    return cJSON_IsBool(item) || (cJSON_IsNumber(item) && (item->valuedouble == 0 || item->valuedouble == 1));
}

// ---- hooks of later modules ----

int32_t CallHook(const std::atomic<StationRequestFn> &hook, const char *what, const ThingMessage &message,
                 cJSON *data)
{
    StationRequestFn fn = hook.load();
    if (fn == nullptr)
    {
        Z3LOG_FLOOD(kStationState().refused_requests, 8, "%s not available: %s answered as unsupported (%llu so far)\r\n",
                    what, Shown(message.method).c_str());
        return kZ3ErrNotSupported;
    }
    return fn(message, data);
}

// ---- the join window ----

// Opening needs fewer than 512 stored devices; a table that cannot be counted is not
// taken for an empty one. 0 when a window may be opened; -907 at the limit (refused);
// the database's error.
int32_t JoinWindowRoom()
{
    int32_t rows = 0;
    int32_t rc   = kZDB_CountRows(kDeviceTable, &rows);
    if (rc != kZ3Ok)
    {
        Z3LOG(9, "join window not opened: device rows cannot be counted(%d)!!\r\n", rc);
        return rc;
    }
    if (rows >= kStationJoinRowLimit)
    {
        Z3LOG(8, "join window not opened: %d device rows (limit %d)\r\n", rows, kStationJoinRowLimit);
        return kZ3ErrTableFull;
    }
    return kZ3Ok;
}

// ---- the gateway's properties ----

// What a property set may write: nothing (read-only), a flag, or a text.
enum class GatewaySet
{
    kReadOnly,
    kFlag,
    kText,
};

struct GatewayProperty
{
    const char *key;
    GatewaySet  set;
    // Adds the property's value to a property get's data; false without memory.
    bool (*get)(cJSON *data, const char *key);
};

bool AddFlag(cJSON *data, const char *key, int32_t value) { return cJSON_AddBoolToObject(data, key, value != 0) != nullptr; }
bool AddText(cJSON *data, const char *key, const std::string &value)
{
    return cJSON_AddStringToObject(data, key, value.c_str()) != nullptr;
}
bool AddNumber(cJSON *data, const char *key, double value) { return cJSON_AddNumberToObject(data, key, value) != nullptr; }

// In the order property get answers them; keys are matched case-insensitively, as
// everywhere in the envelope.
constexpr GatewayProperty kGatewayProperties[] = {
    {"NetChannelState", GatewaySet::kFlag,
     [](cJSON *d, const char *k) { return AddFlag(d, k, kZ3GWSS_NetRecord().NetChannelState); }},
    {"WhiteListState", GatewaySet::kFlag, [](cJSON *d, const char *k) { return AddFlag(d, k, kZ3GWSS_WhiteListState()); }},
    {"OnlineDetectionState", GatewaySet::kFlag,
     [](cJSON *d, const char *k) { return AddFlag(d, k, kZ3GWSS_OnlineDetectionState()); }},
    {"name", GatewaySet::kText, [](cJSON *d, const char *k) { return AddText(d, k, kZ3GWSS_GatewayName()); }},
    {"sn", GatewaySet::kReadOnly, [](cJSON *d, const char *k) { return AddText(d, k, kZ3GWSS_DeviceCode()); }},
    {"mac", GatewaySet::kReadOnly, [](cJSON *d, const char *k) { return AddText(d, k, kZ3GWSS_IeeeMacText()); }},
    {"version", GatewaySet::kReadOnly, [](cJSON *d, const char *k) { return AddText(d, k, kZ3GWSS_VersionText()); }},
    {"ext_ZcbTTSMode", GatewaySet::kFlag, [](cJSON *d, const char *k) { return AddNumber(d, k, kZ3GWSS_ZcbTtsMode()); }},
    // The rest of the property post, so that what the CCU is told it can also ask for.
    {"IPAddress", GatewaySet::kReadOnly, [](cJSON *d, const char *k) { return AddText(d, k, kZ3GWSS_IpAddressText()); }},
    {"Port", GatewaySet::kReadOnly, [](cJSON *d, const char *k) { return AddNumber(d, k, kZ3GWSS_CcuBinding().port); }},
    {"sceneSupport", GatewaySet::kReadOnly,
     [](cJSON *d, const char *k) { return AddNumber(d, k, kZ3GWSS_SceneSupport()); }},
};
constexpr size_t kGatewayPropertyCount = std::size(kGatewayProperties);

// The row of a params member, or null.
const GatewayProperty *GatewayPropertyOf(const char *key)
{
    for (const GatewayProperty &p : kGatewayProperties)
    {
        if (key != nullptr && strcasecmp(p.key, key) == 0)
            return &p;
    }
    return nullptr;
}

// The settable members of a property set, by row; false (the request refused) for a
// member of the wrong type or value, one given twice, or none that can be set.
bool GatewaySetMembers(const cJSON *params, std::array<const cJSON *, kGatewayPropertyCount> &given)
{
    given.fill(nullptr);
    bool any = false;
    for (const cJSON *member = params->child; member != nullptr; member = member->next)
    {
        const GatewayProperty *row = GatewayPropertyOf(member->string);
        if (row == nullptr || row->set == GatewaySet::kReadOnly)
        {
            // (the member's name is the peer's text: not logged)
            Z3LOG(6, "gateway property set: a member that names no property it can set is skipped\r\n");
            continue;
        }
        if (cJSON_IsNull(member))
            continue;
        const cJSON *&slot  = given[static_cast<size_t>(row - kGatewayProperties)];
        const bool    taken = row->set == GatewaySet::kText ? cJSON_IsString(member) : IsFlag(member);
        if (slot != nullptr || !taken)
        {
            Z3LOG(8, "gateway property set refused: %s %s\r\n", row->key,
                  slot != nullptr ? "given twice" : row->set == GatewaySet::kText ? "is not a text" : "is not 0 or 1");
            return false;
        }
        slot = member;
        any  = true;
    }
    if (!any)
        Z3LOG(8, "gateway property set refused: no property it can set\r\n");
    return any;
}

const cJSON *Given(const std::array<const cJSON *, kGatewayPropertyCount> &given, const char *key)
{
    return given[static_cast<size_t>(GatewayPropertyOf(key) - kGatewayProperties)];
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
    return kZ3Ok;
}

int32_t WhiteList(const ThingMessage &, cJSON *) { return kZ3Ok; }

int32_t CloudStatus(const ThingMessage &message, cJSON *)
{
    const cJSON *status = Present(message.params.get(), "status");
    if (cJSON_IsNumber(status) && status->valueint == 1)
    {
        int32_t rc = kZ3GWSS_PostGatewayAnnouncement(0);
        if (rc != kZ3Ok)
            Z3LOG(8, "gateway announcement failed(%d)\r\n", rc);
    }
    return kZ3Ok;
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

// The device's stored rows, kept to be put back when its removal cannot go on. 0 or the
// database's error.
int32_t LoadRows(uint64_t ieee_addr, std::vector<LogicDevice> &rows)
{
    int32_t count = kZdbDefaultCapacity; // counted up to this
    int32_t rc    = kZDB_LoadDevices(ieee_addr, nullptr, &count);
    if (rc != kZ3Ok || count <= 0)
        return rc;
    rows.resize(static_cast<size_t>(count));
    rc = kZDB_LoadDevices(ieee_addr, rows.data(), &count);
    rows.resize(rc == kZ3Ok ? static_cast<size_t>(std::max(count, 0)) : 0);
    return rc;
}

// One listed device, its removal from the gateway all or nothing: its rows are
// deleted and the removal event is queued (the device manager drops the entry and
// reports "thing.topo.delete"); then it is sent away (a Zigbee leave request, or the
// virtual device link's removal). 0 when all of it was done. When the rows cannot be
// deleted, or the event cannot be queued (the rows are then put back), nothing was
// done and that failure is the result. When only the sending away failed, the device
// is removed from the gateway and that failure is the result: a device the gateway
// does not know is told to leave again when it next speaks.
int32_t RemoveDevice(const DeviceEntry &device)
{
    const auto ieee = static_cast<unsigned long long>(device.ieee_addr);
    // The rows go first: with storage refusing, the device would be sent away while the
    // gateway kept listing it (and stored it for the next start).
    std::vector<LogicDevice> rows;
    int32_t                  rc = LoadRows(device.ieee_addr, rows);
    if (rc == kZ3Ok)
        rc = kZDB_DeleteDevice(device.ieee_addr);
    if (rc != kZ3Ok)
    {
        Z3LOG(9, "device(%016llX) not removed: its rows cannot be deleted(%d)!!\r\n", ieee, rc);
        return rc;
    }
    LeaveRecord leave;
    leave.ieee_addr  = device.ieee_addr;
    leave.short_addr = device.short_addr;
    leave.endpoint   = kLeaveAllEndpoints;
    rc               = Z3SS_PushEvent(kZssEvent_Left, leave);
    if (rc != kZ3Ok)
    {
        Z3LOG(9, "device(%016llX) not removed: its removal event refused(%d)!!\r\n", ieee, rc);
        for (const LogicDevice &row : rows)
        {
            if (int32_t saved = kZDB_SaveDevice(&row); saved != kZ3Ok)
                Z3LOG(9, "device(%016llX) row of endpoint %d not put back(%d)!!\r\n", ieee, row.endpoint, saved);
        }
        return rc;
    }

    int32_t sent;
    if (strncmp(device.strPtype, kVirtualDevice, sizeof device.strPtype) == 0)
    {
        StationVirtualRemoveFn remove = kStationState().hooks.virtual_remove.load();
        sent                          = remove != nullptr ? remove(device.short_addr) : kZ3ErrNotSupported;
    }
    else
        sent = kZSS_LeaveDevice(device.short_addr, device.ieee_addr, 0);
    if (sent != kZ3Ok)
        Z3LOG(9, "device(%016llX) removed, but its leave request failed(%d)!!\r\n", ieee, sent);
    return sent;
}

int32_t TopoChange(const ThingMessage &message, cJSON *data)
{
    const cJSON *params  = message.params.get();
    const cJSON *type    = Present(params, "changeType");
    const cJSON *devices = Present(params, "devices");
    // Only changeType 1 removes; a member of the wrong type is a malformed request, not
    // one that asks for nothing.
    if ((type != nullptr && !cJSON_IsNumber(type)) || (devices != nullptr && !cJSON_IsArray(devices)))
    {
        Z3LOG(8, "device removal refused: changeType or devices of the wrong type\r\n");
        return kZ3ErrInvalidArg;
    }
    if (type == nullptr || type->valuedouble != 1 || devices == nullptr)
        return kZ3Ok;
    int32_t      result = kZ3Ok;
    const cJSON *element;
    cJSON_ArrayForEach(element, devices)
    {
        const cJSON *code = cJSON_GetObjectItem(element, "deviceCode");
        if (!cJSON_IsString(code))
        {
            Z3LOG(8, "device removal without a deviceCode text refused\r\n");
            if (result == kZ3Ok)
                result = kZ3ErrInvalidArg;
            continue;
        }
        // Every deviceCode asked for, even when repeated: the data holds the key once per device.
        cJSON_AddItemToObject(data, "deviceCode", cJSON_CreateString(code->valuestring));
        Z3LOG(1, "Z3GW remove device deviceCode(%s).\n", Shown(code->valuestring).c_str());
        uint64_t ieee = 0;
        if (!kUtilsParseHex(code->valuestring, 16, ieee))
        {
            Z3LOG_FLOOD(kStationState().refused_requests, 8,
                        "device removal of deviceCode(%s) refused: not a device code (%llu so far)\r\n",
                        Shown(code->valuestring).c_str());
            if (result == kZ3Ok)
                result = kZ3ErrInvalidArg;
            continue;
        }
        DeviceEntry device;
        if (kZDM_FindByIeee(ieee, &device) != 0)
            continue; // not listed: nothing to remove
        const int32_t removed = RemoveDevice(device);
        if (result == kZ3Ok)
            result = removed; // the first failure: a later success must not hide it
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
    Z3LOG_FLOOD(kStationState().refused_requests, 8, "gateway method(%s) not supported (%llu so far)\r\n",
                Shown(message.method).c_str());
    return kZ3ErrNotSupported;
}

// A device's request runs its product type's service slot on a copy of its entry, so
// a slot that waits for the device holds no lock and a device removed meanwhile is
// never touched.
int32_t DeviceRequest(const ThingMessage &message, cJSON *data, PendingReply &pending)
{
    uint64_t ieee = 0;
    if (!kUtilsParseHex(message.deviceCode, 16, ieee))
    {
        Z3LOG_FLOOD(kStationState().refused_requests, 8, "request for deviceCode(%s): not a device code(%d) (%llu so far)\r\n",
                    Shown(message.deviceCode).c_str(), kZ3ErrNotFound);
        return kZ3ErrNotFound;
    }
    int32_t rc = kZ3GWSS_RunDeviceService(ieee, message.method, message.params.get(), data, &pending);
    if (rc == kZ3ErrNotFound)
        Z3LOG_FLOOD(kStationState().refused_requests, 8, "request for deviceCode(%s): device not listed (%llu so far)\r\n",
                    Shown(message.deviceCode).c_str());
    else if (rc == kZ3ErrNoHandler)
        Z3LOG_FLOOD(kStationState().refused_requests, 8,
                    "request for deviceCode(%s): no service for its product type (%llu so far)\r\n", Shown(message.deviceCode).c_str());
    return rc;
}

} // namespace

int32_t kZ3GWSS_Dispatch(const ThingMessage &message, cJSON *data, PendingReply &pending)
{
    Z3LOG(3, "INM-Handle[%s]: msgtype(%s), productId(%s), deviceCode(%s), msgId(%s), method(%s), code(%d)\r\n",
          message.is_request != 0 ? "REQ" : "RSP", Shown(message.msgtype).c_str(), Shown(message.productCode).c_str(),
          Shown(message.deviceCode).c_str(), Shown(message.msgId).c_str(), Shown(message.method).c_str(), message.code);
    // A reply asks for nothing: it is logged above and goes no further.
    if (message.is_request == 0)
        return kZ3Ok;
    // Members of the wrong type: the peer hears that its request was refused.
    if (message.malformed)
        return kZ3ErrInvalidArg;
    if (strncmp(message.msgtype, kExtendPrefix, strlen(kExtendPrefix)) == 0)
        return CallHook(kStationState().hooks.extend, "debug methods", message, data);
    if (strcmp(message.productCode, kGatewayProductCode) != 0)
        return DeviceRequest(message, data, pending);
    return GatewayRequest(message, data);
}

int32_t kZ3GWSS_GatewayPropertySet(const cJSON *params)
{
    if (!cJSON_IsObject(params))
        return kZ3ErrInvalidArg;
    // Checked before anything is applied: a request is carried out whole or refused.
    std::array<const cJSON *, kGatewayPropertyCount> given;
    if (!GatewaySetMembers(params, given))
        return kZ3ErrInvalidArg;
    const cJSON *net_state = Given(given, "NetChannelState");
    const cJSON *white     = Given(given, "WhiteListState");
    const cJSON *name      = Given(given, "name");
    const cJSON *online    = Given(given, "OnlineDetectionState");
    const cJSON *tts_mode  = Given(given, "ext_ZcbTTSMode");
    // A window the gateway could not fill is refused, not reported as opened. Closing
    // is always carried out: a window the CCU asked to close must not stay open
    // because the table is full.
    if (net_state != nullptr && NumberOf(net_state) != 0)
    {
        if (int32_t rc = JoinWindowRoom(); rc != kZ3Ok)
            return rc;
    }

    // The steps that can fail come first; the first failure ends the request (what it
    // applied before stays, and a repeated request finds it done).
    int32_t result  = kZ3Ok;
    bool    changed = false;
    if (tts_mode != nullptr)
    {
        int32_t value   = NumberOf(tts_mode);
        int32_t current = kZ3GWSS_ZcbTtsMode();
        Z3LOG(6, "ext_ZcbTTSMode: cur(%d), new(%d)\r\n", current, value);
        if (value != current)
        {
            result = kZZcbDri_MsgPost(value != 0 ? kTtsModeOnFrame : kTtsModeOffFrame);
            if (result != kZ3Ok)
                Z3LOG(9, "send message err(%d)!!\r\n", result); // the coprocessor was not told: the mode stays
            else
            {
                kZ3GWSS_SetZcbTtsMode(value);
                kZZcbDri_SetTtsMode(value);
            }
        }
        changed = true; // the snapshot goes out whatever else changed
    }
    if (result == kZ3Ok && name != nullptr)
    {
        char text[kGatewayNameSize];
        kZ3CCUS_CopyField(text, sizeof text, name->valuestring);
        if (kZ3GWSS_GatewayName() != text)
        {
            // Stored first: a name the database refused would be lost at the next start
            // while the CCU was told it was taken.
            result = kZDB_SaveGatewayName(text);
            if (result != kZ3Ok)
                Z3LOG(9, "gateway name not saved(%d), kept!!\r\n", result);
            else
            {
                kZ3GWSS_SetGatewayName(text);
                changed = true;
            }
        }
    }
    if (result == kZ3Ok)
    {
        if (net_state != nullptr)
        {
            int32_t value = NumberOf(net_state);
            changed       = changed || value != kZ3GWSS_NetRecord().NetChannelState;
            kZSS_PermitJoining(value != 0 ? kStationJoinWindowS : 0);
        }
        if (white != nullptr && NumberOf(white) != kZ3GWSS_WhiteListState())
        {
            kZ3GWSS_SetWhiteListState(NumberOf(white));
            changed = true;
        }
        if (online != nullptr && NumberOf(online) != kZ3GWSS_OnlineDetectionState())
        {
            kZ3GWSS_SetOnlineDetectionState(NumberOf(online));
            changed = true;
        }
    }
    if (changed)
        kZ3IgnoreResult(kZ3GWSS_PostGatewayProperties(kStationSnapshotDelayMs)); // refusals are logged there
    return result;
}

int32_t kZ3GWSS_GatewayPropertyGet(const cJSON *params, cJSON *data)
{
    if (!cJSON_IsObject(params) || data == nullptr)
        return kZ3ErrInvalidArg;
    for (const GatewayProperty &p : kGatewayProperties)
    {
        if (Present(params, p.key) != nullptr && !p.get(data, p.key))
            return kZ3ErrNoMemory;
    }
    // Every key asked for must have been answered.
    for (const cJSON *member = params->child; member != nullptr; member = member->next)
    {
        if (!cJSON_IsNull(member) && GatewayPropertyOf(member->string) == nullptr)
        {
            Z3LOG(8, "gateway property get: a key that names no property is not answered\r\n");
            return kZ3ErrNoHandler;
        }
    }
    return kZ3Ok;
}
