// Scenes: see SceneManager.hpp.
#include "scenes/SceneManager.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "devices/DeviceManager.hpp"
#include "devices/ProductIds.hpp"
#include "runtime/Clock.hpp"
#include "runtime/FieldReader.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "scenes/LinkageTasks.hpp"
#include "scenes/MultiControl.hpp"
#include "thingmodels/ThingModelTable.hpp"
#include "zigbee/Binding.hpp"

namespace {

constexpr uint16_t kBroadcastAddr = 0xFFFF;
constexpr uint8_t  kBroadcastEp   = 255;
constexpr uint16_t kUnsupported   = 0xFFFF;
constexpr size_t   kExtMax        = 3 + sizeof(SceneExtField::data);

struct MappedScene
{
    SceneMapNode node;
    uint64_t     generation = 0; // changes with every rewrite of the scene
};

struct ScenesState
{
    std::mutex                                          write_mutex; // scene rewrites vs the storing pass's saves
    std::mutex                                          save_mutex;  // one removal table write at a time, in order
    std::mutex                                          mutex;       // everything below
    std::list<MappedScene>                              mapping;
    std::array<SceneRemoval, kZsmRemovalTableSize>      removals{};
    uint64_t                                            generation = 0;
    // ZCL ids of stored scenes that have no node (unreadable at start-up, or beyond the
    // 128 mapped): their devices still answer a recall of the id, so it is not given to
    // another scene while they keep it.
    std::map<std::string, uint8_t> held;
};

ScenesState &Scenes()
{
    static ScenesState state;
    return state;
}

// Records are large (128 actions): on the heap, and without memory the caller answers -3.
std::unique_ptr<SceneRecord> NewSceneRecord() { return std::unique_ptr<SceneRecord>(new (std::nothrow) SceneRecord()); }

template <size_t N> void CopyText(char (&out)[N], std::string_view text)
{
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

template <size_t N> std::string_view FieldView(const char (&field)[N]) { return {field, strnlen(field, N)}; }

// Rows come back in the table's key order; the actions' own order is the CCU's.
int32_t LoadOrdered(const char *scene_id, SceneRecord *record)
{
    int32_t rc = kZDB_LoadScene(scene_id, record);
    if (rc != kZ3Ok)
        return rc;
    SceneAction *end = std::find_if(std::begin(record->actions), std::end(record->actions),
                                    [](const SceneAction &a) { return a.ieee_addr == 0; });
    std::stable_sort(std::begin(record->actions), end,
                     [](const SceneAction &a, const SceneAction &b) { return a.order_id < b.order_id; });
    return kZ3Ok;
}

bool SameId(const char *a, const char *b) { return strncmp(a, b, sizeof(SceneMapNode::scene_id)) == 0; }

bool IsFree(const SceneRemoval &entry) { return entry.ieee_addr == 0 || entry.ieee_addr == ~0ULL; }

bool IsOnline(const DeviceEntry &device) { return (device.status_flags & 0x01) != 0; }

uint32_t NowSeconds() { return static_cast<uint32_t>(kClock_WallMs() / 1000); }

MappedScene *FindNodeLocked(const char *scene_id)
{
    for (MappedScene &m : Scenes().mapping)
    {
        if (SameId(m.node.scene_id, scene_id))
            return &m;
    }
    return nullptr;
}

// The action's ZCL scene extension field from the device's thing model; false when the
// model cannot express it.
bool EncodeAction(LogicDevice &device, const SceneAction &action, SceneExtField &out)
{
    TmSceneActionFn slot = kTM_LookupSceneAction(device.strPtype);
    if (slot == nullptr)
        return false;
    out            = SceneExtField{};
    out.cluster_id = kUnsupported;
    int32_t rc     = slot(&device, action.propertyName, action.endpoint, action.propertyValue, &out);
    return rc == kZ3Ok && out.cluster_id != kUnsupported && out.length <= sizeof out.data;
}

bool SameAction(const SceneAction &a, const SceneAction &b)
{
    return a.ieee_addr == b.ieee_addr && a.endpoint == b.endpoint && a.delay_s == b.delay_s &&
           strncmp(a.propertyName, b.propertyName, sizeof a.propertyName) == 0;
}

// ---- request parameters (untrusted) ----

const cJSON *Present(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(object, key);
    return item == nullptr || cJSON_IsNull(item) ? nullptr : item;
}

bool IsWhole(double value, double low, double high)
{
    return std::isfinite(value) && value >= low && value <= high && std::floor(value) == value;
}

// "sceneId": a non-empty text, cut to the field.
int32_t ReadSceneId(const cJSON *params, char (&out)[24])
{
    const cJSON *id = Present(params, "sceneId");
    if (!cJSON_IsString(id) || id->valuestring == nullptr || id->valuestring[0] == '\0')
    {
        Z3LOG(8, "scene request without a sceneId text refused\r\n");
        return kZ3ErrInvalidArg;
    }
    CopyText(out, id->valuestring);
    return kZ3Ok;
}

int32_t ReadDeviceCode(const cJSON *item, uint64_t &ieee)
{
    if (!cJSON_IsString(item) || item->valuestring == nullptr || !kUtilsParseHex(item->valuestring, 16, ieee) ||
        ieee == 0 || ieee == ~0ULL)
        return kZ3ErrInvalidArg;
    return kZ3Ok;
}

int32_t ReadEndpoint(const cJSON *item, uint8_t &endpoint)
{
    if (!cJSON_IsNumber(item) || !IsWhole(item->valuedouble, 0, 255))
        return kZ3ErrInvalidArg;
    endpoint = static_cast<uint8_t>(item->valuedouble);
    return kZ3Ok;
}

int32_t ReadSceneAction(const cJSON *element, SceneAction &action)
{
    if (ReadDeviceCode(Present(element, "deviceCode"), action.ieee_addr) != 0 ||
        ReadEndpoint(Present(element, "epNum"), action.endpoint) != 0)
        return kZ3ErrInvalidArg;
    const cJSON *name = Present(element, "propertyName");
    if (!cJSON_IsString(name) || name->valuestring == nullptr || name->valuestring[0] == '\0')
        return kZ3ErrInvalidArg;
    CopyText(action.propertyName, name->valuestring);

    const cJSON *value = Present(element, "propertyValue");
    if (cJSON_IsString(value) && value->valuestring != nullptr && value->valuestring[0] != '\0')
        CopyText(action.propertyValue, value->valuestring);
    else if (cJSON_IsNumber(value))
        snprintf(action.propertyValue, sizeof action.propertyValue, "%d", value->valueint); // the integer part
    else if (cJSON_IsBool(value))
        CopyText(action.propertyValue, cJSON_IsTrue(value) ? "1" : "0");
    else
        return kZ3ErrInvalidArg;

    const cJSON *delay = Present(element, "delay");
    if (delay != nullptr)
    {
        if (!cJSON_IsNumber(delay) || !IsWhole(delay->valuedouble, 0, UINT16_MAX))
            return kZ3ErrInvalidArg;
        action.delay_s = static_cast<uint16_t>(delay->valuedouble);
    }
    return kZ3Ok;
}

// How an action will be carried out, judged when the scene is defined.
uint32_t Classify(const SceneAction &action)
{
    DeviceEntry device;
    if (kZDM_FindByIeee(action.ieee_addr, &device) != 0)
        return kZsmPerformUnlisted;
    SceneExtField field;
    return EncodeAction(device, action, field) ? kZsmPerformStore : kZsmPerformGateway;
}

struct ParsedRequest
{
    char                          id[24] = {};
    std::unique_ptr<SceneRecord>  scene;
    int32_t                       actions = 0;
    std::unique_ptr<MulticRecord> group;
    int32_t                       members = 0;
};

// Reads the whole request before anything is changed. Scene actions and group members
// are numbered apart (see SceneManager.hpp).
int32_t ParseRequest(const cJSON *params, ParsedRequest &out)
{
    if (!cJSON_IsObject(params))
        return kZ3ErrInvalidArg;
    if (int32_t rc = ReadSceneId(params, out.id); rc != kZ3Ok)
        return rc;
    const cJSON *actions = Present(params, "actions");
    if (actions == nullptr)
        return kZ3Ok;
    if (!cJSON_IsArray(actions))
    {
        Z3LOG(8, "scene(%s): actions is not an array\r\n", out.id);
        return kZ3ErrInvalidArg;
    }
    if (cJSON_GetArraySize(actions) > kZsmActionMax)
    {
        Z3LOG(8, "scene(%s): %d actions, at most %d\r\n", out.id, cJSON_GetArraySize(actions), kZsmActionMax);
        return kZ3ErrTableFull;
    }
    out.scene.reset(new (std::nothrow) SceneRecord());
    out.group.reset(new (std::nothrow) MulticRecord());
    if (!out.scene || !out.group)
        return kZ3ErrNoMemory;
    CopyText(out.scene->scene_id, out.id);
    CopyText(out.group->multic_id, out.id);
    out.group->config_cnt = kZsmConfigAttempts;

    int32_t      index   = 0;
    const cJSON *element = nullptr;
    cJSON_ArrayForEach(element, actions)
    {
        ++index;
        if (cJSON_IsNull(element))
            continue;
        if (!cJSON_IsObject(element))
        {
            Z3LOG(8, "scene(%s): action %d is not an object\r\n", out.id, index);
            return kZ3ErrInvalidArg;
        }
        const cJSON *type = Present(element, "type");
        if (cJSON_IsString(type) && type->valuestring != nullptr && strcmp(type->valuestring, kZsmGroupMemberType) == 0)
        {
            const cJSON *code = Present(element, "deviceCode");
            const cJSON *ep   = Present(element, "epNum");
            if (code == nullptr || ep == nullptr)
                continue; // a member needs both
            MulticMember member;
            if (ReadDeviceCode(code, member.ieee_addr) != 0 || ReadEndpoint(ep, member.endpoint) != 0)
            {
                Z3LOG(8, "scene(%s): group member %d malformed\r\n", out.id, index);
                return kZ3ErrInvalidArg;
            }
            if (out.members >= kZdbMulticMemberMax)
            {
                Z3LOG(9, "the number of devices exceeds the upper limit!!\r\n");
                continue;
            }
            out.group->members[out.members++] = member;
            continue;
        }
        SceneAction &action = out.scene->actions[out.actions];
        if (ReadSceneAction(element, action) != 0)
        {
            Z3LOG(8, "scene(%s): action %d malformed\r\n", out.id, index);
            return kZ3ErrInvalidArg;
        }
        action.order_id = static_cast<uint8_t>(out.actions);
        ++out.actions;
    }
    // Judged after the whole request was read: a refused request asked no model.
    for (int32_t i = 0; i < out.actions; ++i)
        out.scene->actions[i].perform_type = Classify(out.scene->actions[i]);
    return kZ3Ok;
}

// ---- mapping and removal table (the module lock held) ----

uint8_t AllocLocked(const char *scene_id)
{
    ScenesState &s = Scenes();
    bool         taken[kZsmZclIdMax + 1] = {};
    for (const MappedScene &m : s.mapping)
    {
        if (m.node.zcl_scene_id == 0)
            continue;
        if (SameId(m.node.scene_id, scene_id))
            return m.node.zcl_scene_id;
        if (m.node.zcl_scene_id <= kZsmZclIdMax)
            taken[m.node.zcl_scene_id] = true;
    }
    for (const auto &[id, zcl] : s.held)
    {
        if (SameId(id.c_str(), scene_id))
            return zcl;
        taken[zcl] = true;
    }
    int32_t pending[kZsmZclIdMax + 1] = {};
    for (const SceneRemoval &entry : s.removals)
    {
        if (!IsFree(entry) && entry.zcl_scene_id >= 1 && entry.zcl_scene_id <= kZsmZclIdMax)
            ++pending[entry.zcl_scene_id];
    }
    uint8_t best = kZsmZclIdNone;
    for (int32_t id = 1; id <= kZsmZclIdMax; ++id)
    {
        if (!taken[id] && (best == kZsmZclIdNone || pending[id] < pending[best]))
            best = static_cast<uint8_t>(id);
    }
    return best;
}

int32_t FreeRemovalsLocked(uint64_t ieee_addr, uint8_t endpoint, uint8_t zcl_scene_id)
{
    int32_t freed = 0;
    for (SceneRemoval &entry : Scenes().removals)
    {
        if (!IsFree(entry) && entry.ieee_addr == ieee_addr && entry.endpoint == endpoint &&
            entry.zcl_scene_id == zcl_scene_id)
        {
            entry = SceneRemoval{};
            ++freed;
        }
    }
    return freed;
}

// Frees the entry when it still holds what the pass read (a request may have reused it).
bool FreeIfUnchanged(size_t index, const SceneRemoval &seen)
{
    std::lock_guard<std::mutex> lock(Scenes().mutex);
    SceneRemoval               &entry = Scenes().removals[index];
    if (entry.ieee_addr != seen.ieee_addr || entry.endpoint != seen.endpoint ||
        entry.zcl_scene_id != seen.zcl_scene_id || entry.timeStamp != seen.timeStamp)
        return false;
    entry = SceneRemoval{};
    return true;
}

// The entry for (device, endpoint, id): the one already holding them, else the first
// free one. -1 when the table is full: a pending removal is never overwritten.
int32_t PlaceLocked(uint64_t ieee_addr, uint8_t endpoint, uint8_t zcl_scene_id)
{
    auto   &table = Scenes().removals;
    int32_t free  = -1;
    for (size_t i = 0; i < table.size(); ++i)
    {
        const SceneRemoval &entry = table[i];
        if (!IsFree(entry) && entry.ieee_addr == ieee_addr && entry.endpoint == endpoint &&
            entry.zcl_scene_id == zcl_scene_id)
            return static_cast<int32_t>(i);
        if (free < 0 && IsFree(entry))
            free = static_cast<int32_t>(i);
    }
    return free;
}

std::string IdKey(const char *scene_id)
{
    return std::string(scene_id, strnlen(scene_id, sizeof(SceneMapNode::scene_id)));
}

// The scene's rows were rewritten or deleted: whatever id it held without a node is
// now either in its node or released.
void ReleaseHeld(const char *scene_id)
{
    std::lock_guard<std::mutex> lock(Scenes().mutex);
    Scenes().held.erase(IdKey(scene_id));
}

bool RemovalRoomFor(uint64_t ieee_addr, uint8_t endpoint, uint8_t zcl_scene_id)
{
    std::lock_guard<std::mutex> lock(Scenes().mutex);
    return PlaceLocked(ieee_addr, endpoint, zcl_scene_id) >= 0;
}

// What a batch of removals changed, to be put back when the change it belongs to fails.
struct RemovalUndo
{
    size_t       index;
    SceneRemoval before;
    SceneRemoval written;
};

// Puts back what `undo` wrote, where nobody changed it since. Module lock held.
void RollBackLocked(const std::vector<RemovalUndo> &undo)
{
    for (auto it = undo.rbegin(); it != undo.rend(); ++it)
    {
        SceneRemoval &entry = Scenes().removals[it->index];
        if (entry.ieee_addr == it->written.ieee_addr && entry.endpoint == it->written.endpoint &&
            entry.zcl_scene_id == it->written.zcl_scene_id && entry.timeStamp == it->written.timeStamp)
            entry = it->before;
    }
}

// Writes the whole table. Save lock held, so that an older copy never lands after a
// newer one.
int32_t SaveRemovalsSerialised()
{
    std::array<SceneRemoval, kZsmRemovalTableSize> copy;
    {
        std::lock_guard<std::mutex> lock(Scenes().mutex);
        copy = Scenes().removals;
    }
    int32_t rc = kZDB_SaveSceneRemovals(copy.data(), static_cast<int32_t>(copy.size()));
    if (rc != kZ3Ok)
        Z3LOG(9, "scene removal table not saved(%d)!!\r\n", rc);
    return rc;
}

// Queues the removals and writes the table before returning: a reply sent after this
// never outlives the entries, whatever stops the daemon next. All or nothing: 0; -907
// the table has no room for them all (nothing changed, nothing overwritten); the
// database's error (nothing changed). `undo` receives what to put back should the
// change they belong to fail.
int32_t QueueRemovalsNow(const std::vector<SceneRemoval> &wanted, std::vector<RemovalUndo> &undo)
{
    undo.clear();
    if (wanted.empty())
        return kZ3Ok;
    ScenesState                &s = Scenes();
    std::lock_guard<std::mutex> save(s.save_mutex);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const uint32_t              now = NowSeconds();
        for (const SceneRemoval &w : wanted)
        {
            const int32_t index = PlaceLocked(w.ieee_addr, w.endpoint, w.zcl_scene_id);
            if (index < 0)
            {
                RollBackLocked(undo);
                undo.clear();
                Z3LOG(9, "scene removal table full: %016" PRIX64 " ep %d id %d not queued!!\r\n", w.ieee_addr,
                      w.endpoint, w.zcl_scene_id);
                return kZ3ErrTableFull;
            }
            SceneRemoval &entry = s.removals[static_cast<size_t>(index)];
            const SceneRemoval written{w.ieee_addr, w.endpoint, w.zcl_scene_id, now};
            undo.push_back({static_cast<size_t>(index), entry, written});
            entry = undo.back().written;
        }
    }
    if (int32_t rc = SaveRemovalsSerialised(); rc != kZ3Ok)
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        RollBackLocked(undo);
        undo.clear();
        return rc;
    }
    kZSM_SetCountdown(ZsmCountdown::kSceneRemoval, kZsmSoonTicks);
    return kZ3Ok;
}

// The change the removals belonged to failed: they are taken back, in memory and on disk.
void UndoRemovals(const std::vector<RemovalUndo> &undo)
{
    if (undo.empty())
        return;
    ScenesState                &s = Scenes();
    std::lock_guard<std::mutex> save(s.save_mutex);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        RollBackLocked(undo);
    }
    if (SaveRemovalsSerialised() != 0)
        kZSM_SetCountdown(ZsmCountdown::kRemovalSave, kZsmSaveRetryTicks);
}

// The stored actions `fresh` no longer stores under the same id: what the devices hold
// for them must go.
std::vector<SceneRemoval> DroppedActions(const SceneRecord &stored, const SceneRecord &fresh)
{
    std::vector<SceneRemoval> out;
    if (stored.scene_id[0] == '\0')
        return out;
    for (const SceneAction &old : stored.actions)
    {
        if (old.ieee_addr == 0)
            break;
        if (old.perform_type != kZsmPerformStored)
            continue;
        // Kept only when the new scene stores the same action again under the same id;
        // otherwise a recall of the id would still run the old value.
        bool kept = false;
        if (fresh.zcl_scene_id == stored.zcl_scene_id)
        {
            for (const SceneAction &a : fresh.actions)
                kept = kept || (a.ieee_addr != 0 && SameAction(a, old) && a.perform_type == kZsmPerformStore);
        }
        if (kept)
            continue;
        Z3LOG(7, "!!!!!bNeedDeleteCtx: ieee(%016" PRIX64 "), ep(%d), zgb_id(%d)\n", old.ieee_addr, old.endpoint,
              stored.zcl_scene_id);
        out.push_back({old.ieee_addr, old.endpoint, stored.zcl_scene_id, 0});
    }
    return out;
}

void LogMapping()
{
    std::lock_guard<std::mutex> lock(Scenes().mutex);
    Z3LOG(4, "-- SCENE[%02d] -------\n", static_cast<int>(Scenes().mapping.size()));
    int index = 0;
    for (const MappedScene &m : Scenes().mapping)
    {
        Z3LOG(1, "index_%02d: SceneID(%s), ST(%d), Inter-SID(%02d)}\n", index++, m.node.scene_id,
              static_cast<int>(m.node.state), m.node.zcl_scene_id);
    }
    Z3LOG(4, "---------------------\n");
}

// ---- storing ----

// An action this pass stored in a device.
struct StoredAction
{
    SceneAction action;
};

// Whether another action of the record already holds the device endpoint's ZCL scene:
// a second scene add to the same endpoint would replace the first one's values.
bool EndpointTaken(const SceneRecord &record, size_t slot)
{
    const SceneAction &a = record.actions[slot];
    for (size_t i = 0; i < kZdbSceneActionMax; ++i)
    {
        const SceneAction &b = record.actions[i];
        if (i != slot && b.ieee_addr == a.ieee_addr && b.endpoint == a.endpoint && b.perform_type == kZsmPerformStored)
            return true;
    }
    return false;
}

int32_t ConfigScene(SceneMapNode &node, SceneRecord &record, bool &changed, std::vector<StoredAction> *stored)
{
    changed = false;
    Z3LOG(3, "InterScene-Config: id(%s), state(%d), SID(%d).\n", record.scene_id, static_cast<int>(record.state),
          record.zcl_scene_id);
    if (record.actions[0].ieee_addr == 0)
    {
        Z3LOG(9, "the scene action is empty!!\n");
        return kZ3ErrNotFound;
    }
    bool any_stored = false;
    bool offline    = false;
    bool stopped    = false;
    bool full       = false;
    for (size_t slot = 0; slot < kZdbSceneActionMax && !stopped; ++slot)
    {
        SceneAction &a = record.actions[slot];
        if (a.ieee_addr == 0)
            continue;
        Z3LOG(1, "CCCCC00: id(%s), propertyName[%d][%s:%d]\n", record.scene_id, static_cast<int>(slot),
              a.propertyName, static_cast<int>(a.perform_type));
        if (a.perform_type == kZsmPerformStored)
        {
            any_stored = true;
            continue;
        }
        if (a.perform_type != kZsmPerformStore)
            continue;

        DeviceEntry   device;
        SceneExtField field;
        if (kZDM_FindByIeee(a.ieee_addr, &device) != 0)
            a.perform_type = kZsmPerformGone;
        else if (!EncodeAction(device, a, field) || record.zcl_scene_id == 0 || a.delay_s != 0 ||
                 EndpointTaken(record, slot))
            a.perform_type = kZsmPerformGateway;
        else if (!IsOnline(device))
        {
            offline = true; // stays 0 until the device is back
            continue;
        }
        else if (kZSM_RequestPending(ZsmCountdown::kMulticConfig) || kZSM_StopRequested())
        {
            stopped = true;
            continue;
        }
        else if (!RemovalRoomFor(a.ieee_addr, a.endpoint, record.zcl_scene_id))
        {
            // What a failed attempt leaves in the device could not be recorded for
            // removal: the action waits until the removal pass has made room.
            full = true;
            continue;
        }
        else
        {
            // cluster (least significant byte first), length, data
            uint8_t ext[kExtMax];
            ext[0] = static_cast<uint8_t>(field.cluster_id & 0xFF);
            ext[1] = static_cast<uint8_t>(field.cluster_id >> 8);
            ext[2] = field.length;
            std::memcpy(ext + 3, field.data, field.length);
            const uint8_t zid = record.zcl_scene_id;
            int32_t       rc  = kZSS_GroupAdd(device.short_addr, a.endpoint, zid, kZsmDeviceWaitMs);
            if (rc == kZ3Ok)
            {
                Z3LOG(3, "Set Group SUCC.\n");
                rc = kZSS_SceneAdd(device.short_addr, a.endpoint, zid, zid, a.delay_s, ext,
                                   static_cast<uint16_t>(field.length + 3), kZsmDeviceWaitMs);
            }
            if (rc == kZ3Ok)
            {
                Z3LOG(3, "Set Scene SUCC.\n");
                a.perform_type = kZsmPerformStored;
                any_stored     = true;
                // The device holds the new scene now: an older removal of it is void.
                bool freed;
                {
                    std::lock_guard<std::mutex> lock(Scenes().mutex);
                    freed = FreeRemovalsLocked(a.ieee_addr, a.endpoint, zid) > 0;
                }
                if (freed)
                    kZSM_SetCountdown(ZsmCountdown::kRemovalSave, kZsmSoonTicks);
                if (stored != nullptr)
                    stored->push_back({a});
            }
            else
            {
                // Refused or unanswered: the gateway carries the action out from now on,
                // and whatever the device may hold under this id (a membership just
                // added, an older version of the scene) is queued for removal, so that
                // a recall of the id never runs stale values.
                Z3LOG(8, "scene(%s) not stored in %016" PRIX64 " ep %d(%d)\r\n", record.scene_id, a.ieee_addr,
                      a.endpoint, rc);
                a.perform_type = kZsmPerformGateway;
                // Room was checked before the attempt; a failure is logged there.
                kZ3IgnoreResult(kZSM_QueueSceneRemoval(a.ieee_addr, a.endpoint, zid));
            }
        }
        changed = true;
    }
    const int32_t result = stopped ? kZ3ErrBusy : full ? kZ3ErrTableFull : offline ? kZ3ErrFull : 0;
    if (result == kZ3Ok && !any_stored && record.zcl_scene_id != 0)
    {
        record.zcl_scene_id = 0;
        node.zcl_scene_id   = 0;
        changed             = true;
    }
    return result;
}

// A pass that found its scene rewritten or deleted: what it stored for actions the
// scene no longer has (under the same id) is queued for removal. Write lock held.
void DiscardStale(const char *scene_id, uint8_t zcl_scene_id, const std::vector<StoredAction> &stored)
{
    auto current = NewSceneRecord();
    if (current && kZDB_LoadScene(scene_id, current.get()) != 0)
        current->scene_id[0] = '\0';
    for (const StoredAction &s : stored)
    {
        bool kept = false;
        if (current && current->scene_id[0] != '\0' && current->zcl_scene_id == zcl_scene_id)
        {
            for (const SceneAction &a : current->actions)
                kept = kept || (SameAction(a, s.action) && (a.perform_type == kZsmPerformStore ||
                                                            a.perform_type == kZsmPerformStored));
        }
        if (!kept)
            kZ3IgnoreResult(kZSM_QueueSceneRemoval(s.action.ieee_addr, s.action.endpoint, zcl_scene_id)); // logged
    }
    Z3LOG(6, "InterScene(%s) changed meanwhile: this pass's result dropped\r\n", scene_id);
}

// The scene part of an add or update request.
int32_t StoreScene(SceneRecord &fresh)
{
    ScenesState                &s = Scenes();
    std::lock_guard<std::mutex> write(s.write_mutex);

    bool storable = false;
    for (const SceneAction &a : fresh.actions)
        storable = storable || (a.ieee_addr != 0 && a.perform_type == kZsmPerformStore);
    fresh.zcl_scene_id = 0;
    if (storable)
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // A scene that will find no room in the mapping is never stored in devices.
        if (FindNodeLocked(fresh.scene_id) != nullptr ||
            static_cast<int32_t>(s.mapping.size()) < kZsmSceneMapMax)
        {
            const uint8_t id = AllocLocked(fresh.scene_id);
            fresh.zcl_scene_id = id >= 1 && id <= kZsmZclIdMax ? id : 0;
        }
    }
    Z3LOG(2, "SCENE RECORD: id(%s), zid(%d), state(%d)\n", fresh.scene_id, fresh.zcl_scene_id,
          static_cast<int>(fresh.state));

    auto stored = NewSceneRecord();
    if (!stored)
        return kZ3ErrNoMemory;
    if (int32_t rc = kZDB_LoadScene(fresh.scene_id, stored.get()); rc != kZ3Ok)
    {
        Z3LOG(9, "read old scene(%s) record failed(%d)!!\r\n", fresh.scene_id, rc);
        return rc;
    }
    // The removals are written before the scene: a stop in between leaves the old scene
    // with entries that kZSM_LoadScenes reconciles (stored again), never a new scene
    // whose dropped actions stay in the devices unrecorded.
    std::vector<RemovalUndo> undo;
    if (int32_t rc = QueueRemovalsNow(DroppedActions(*stored, fresh), undo); rc != kZ3Ok)
    {
        Z3LOG(9, "scene(%s): removals of dropped actions not queued(%d)!!\r\n", fresh.scene_id, rc);
        return rc;
    }
    if (int32_t rc = kZDB_ReplaceScene(&fresh); rc != kZ3Ok)
    {
        Z3LOG(9, "save scene(%s) record failed(%d)!!\r\n", fresh.scene_id, rc);
        UndoRemovals(undo);
        return rc;
    }
    ReleaseHeld(fresh.scene_id);
    if (int32_t rc = kZSM_UpdateSceneMapping(fresh); rc != kZ3Ok)
    {
        Z3LOG(9, "update scene mapping record failed!!\n");
        return rc;
    }
    kZSM_SetCountdown(ZsmCountdown::kSceneConfig, kZsmSoonTicks);
    return kZ3Ok;
}

} // namespace

// ---- request handlers ----

int32_t kZSM_AddScene(const ThingMessage *message, cJSON *data)
{
    if (message == nullptr || data == nullptr)
        return kZ3ErrMissingArg;
    ParsedRequest request;
    if (int32_t rc = ParseRequest(message->params.get(), request); rc != kZ3Ok)
        return rc;
    int32_t scene_rc = 0;
    int32_t group_rc = 0;
    if (request.actions > 0)
        scene_rc = StoreScene(*request.scene);
    if (request.members > 0)
        group_rc = kZSM_AddMultic(*request.group);
    return scene_rc != 0 ? scene_rc : group_rc;
}

int32_t kZSM_DeleteScene(const ThingMessage *message, cJSON *)
{
    if (message == nullptr)
        return kZ3ErrMissingArg;
    char id[24];
    if (int32_t rc = ReadSceneId(message->params.get(), id); rc != kZ3Ok)
        return rc;
    int32_t scene_rc = kZSM_RemoveScene(id);
    int32_t group_rc = kZSM_RemoveMultic(id);
    if (scene_rc != 0 && scene_rc != kZ3ErrNotFound)
        return scene_rc;
    return group_rc;
}

int32_t kZSM_ExecuteScene(const ThingMessage *message, cJSON *data)
{
    if (message == nullptr || data == nullptr)
        return kZ3ErrMissingArg;
    char id[24];
    if (int32_t rc = ReadSceneId(message->params.get(), id); rc != kZ3Ok)
        return rc;
    auto record = NewSceneRecord();
    if (!record)
        return kZ3ErrNoMemory;
    if (int32_t rc = LoadOrdered(id, record.get()); rc != kZ3Ok)
        return rc;
    if (record->scene_id[0] == '\0')
    {
        Z3LOG(6, "scene(%s) to execute does not exist\r\n", id);
        return kZ3Ok;
    }
    int32_t result = kZ3Ok;
    if (record->zcl_scene_id != 0)
    {
        // Every device that stored the scene applies its values.
        int32_t rc = kZSS_SceneRecall(kBroadcastAddr, kBroadcastEp, record->zcl_scene_id, record->zcl_scene_id, 0);
        if (rc != kZ3Ok)
            result = rc;
    }
    for (const SceneAction &a : record->actions)
    {
        if (a.ieee_addr == 0)
            break;
        if (a.perform_type != kZsmPerformStore && a.perform_type != kZsmPerformGateway &&
            a.perform_type != kZsmPerformGone)
            continue;
        DeviceEntry device;
        if (kZDM_FindByIeee(a.ieee_addr, &device) != 0)
        {
            result = kZ3ErrNotFound;
            continue;
        }
        JsonPtr params;
        if (int32_t rc = kZSM_BuildActionParams(device, a, params); rc != kZ3Ok)
        {
            Z3LOG(8, "scene(%s): %s = \"%s\" is not a number(%d)\r\n", id, a.propertyName, a.propertyValue, rc);
            result = rc;
            continue;
        }
        Z3LOG(1, "productCode(%d), deviceCode(%016" PRIX64 "), propertyName(%s), propertyValue(%s)\r\n",
              static_cast<int>(device.product_id), a.ieee_addr, a.propertyName, a.propertyValue);
        const int32_t rc = a.delay_s != 0 ? kZSM_QueueDelayedAction(a.ieee_addr, kZsmPropertySet, params.get(), a.delay_s)
                                          : kZSM_RunDeviceMethod(a.ieee_addr, kZsmPropertySet, params.get());
        if (rc != kZ3Ok)
            result = rc;
    }
    return result;
}

// ---- operations ----

int32_t kZSM_RemoveScene(const char *scene_id)
{
    if (scene_id == nullptr)
        return kZ3ErrMissingArg;
    Z3LOG(3, "Scene-Delete: id(%s).\n", scene_id);
    ScenesState                &s = Scenes();
    std::lock_guard<std::mutex> write(s.write_mutex);
    auto                        record = NewSceneRecord();
    if (!record)
    {
        Z3LOG(9, "malloc err!\n");
        return kZ3ErrNoMemory;
    }
    if (int32_t rc = kZDB_LoadScene(scene_id, record.get()); rc != kZ3Ok)
        return rc;
    bool mapped;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        mapped = FindNodeLocked(scene_id) != nullptr;
    }
    const bool stored = record->scene_id[0] != '\0';
    if (!stored && !mapped)
        return kZ3ErrNotFound;
    if (stored)
    {
        Z3LOG(3, "InterScene-Delete: id(%s), state(%d), SID(%d).\n", record->scene_id,
              static_cast<int>(record->state), record->zcl_scene_id);
        // The removals are written first and taken back when the rows stay: whatever
        // stops the daemon, a deleted scene never leaves its ZCL scenes in devices
        // unrecorded (a stop in between is reconciled by kZSM_LoadScenes).
        std::vector<SceneRemoval> wanted;
        for (const SceneAction &a : record->actions)
        {
            if (a.ieee_addr != 0 && a.perform_type == kZsmPerformStored)
                wanted.push_back({a.ieee_addr, a.endpoint, record->zcl_scene_id, 0});
        }
        std::vector<RemovalUndo> undo;
        if (int32_t rc = QueueRemovalsNow(wanted, undo); rc != kZ3Ok)
            return rc == kZ3ErrTableFull ? kZ3ErrTableFull : kZ3ErrRefused;
        if (int32_t rc = kZDB_DeleteScene(scene_id); rc != kZ3Ok && rc != kZ3ErrNotFound)
        {
            UndoRemovals(undo);
            return kZ3ErrRefused;
        }
        ReleaseHeld(scene_id);
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mapping.remove_if([&](const MappedScene &m) { return SameId(m.node.scene_id, scene_id); });
    return kZ3Ok;
}

int32_t kZSM_QueueDroppedActions(const SceneRecord &stored, const SceneRecord &fresh)
{
    const std::vector<SceneRemoval> dropped = DroppedActions(stored, fresh);
    std::vector<RemovalUndo>        undo;
    if (int32_t rc = QueueRemovalsNow(dropped, undo); rc != kZ3Ok)
        return rc;
    return static_cast<int32_t>(dropped.size());
}

int32_t kZSM_QueueSceneRemoval(uint64_t ieee_addr, uint8_t endpoint, uint8_t zcl_scene_id)
{
    ScenesState                &s = Scenes();
    std::lock_guard<std::mutex> save(s.save_mutex);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const int32_t               index = PlaceLocked(ieee_addr, endpoint, zcl_scene_id);
        if (index < 0)
        {
            Z3LOG(9, "scene removal table full: %016" PRIX64 " ep %d id %d not queued!!\r\n", ieee_addr, endpoint,
                  zcl_scene_id);
            return kZ3ErrTableFull;
        }
        s.removals[static_cast<size_t>(index)] = SceneRemoval{ieee_addr, endpoint, zcl_scene_id, NowSeconds()};
    }
    kZSM_SetCountdown(ZsmCountdown::kSceneRemoval, kZsmSoonTicks);
    if (int32_t rc = SaveRemovalsSerialised(); rc != kZ3Ok)
    {
        // Kept in memory: the removal is still carried out, and the save is tried again.
        kZSM_SetCountdown(ZsmCountdown::kRemovalSave, kZsmSaveRetryTicks);
        return rc;
    }
    return kZ3Ok;
}

uint8_t kZSM_AllocInterSceneId(const char *scene_id)
{
    if (scene_id == nullptr)
        return kZsmZclIdNone;
    std::lock_guard<std::mutex> lock(Scenes().mutex);
    return AllocLocked(scene_id);
}

int32_t kZSM_UpdateSceneMapping(const SceneRecord &record)
{
    Z3LOG(2, "SCENE RECORD: id(%s), state(%d)\n", record.scene_id, static_cast<int>(record.state));
    bool pending = false;
    for (size_t i = 0; i < kZdbSceneActionMax; ++i)
    {
        const SceneAction &a = record.actions[i];
        if (a.ieee_addr == 0)
            break;
        Z3LOG(2, "[%02d] EUI64(%016" PRIX64 "), propertyName(%s), propertyValue(%s), epNum(%d), delay(%d)\n",
              static_cast<int>(i), a.ieee_addr, a.propertyName, a.propertyValue, a.endpoint, a.delay_s);
        pending = pending || a.perform_type == kZsmPerformStore;
    }
    if (record.scene_id[0] == '\0')
    {
        Z3LOG(9, "scene is invalid(%s)!!\n", record.scene_id);
        return kZ3ErrInvalidArg;
    }
    ScenesState                &s = Scenes();
    std::lock_guard<std::mutex> lock(s.mutex);
    MappedScene                *node = FindNodeLocked(record.scene_id);
    if (node == nullptr)
    {
        if (static_cast<int32_t>(s.mapping.size()) >= kZsmSceneMapMax)
            return kZ3ErrFull;
        node = &s.mapping.emplace_back();
    }
    Z3LOG(2, "pMappingNode->scene_id = %s\r\n", record.scene_id);
    CopyText(node->node.scene_id, FieldView(record.scene_id));
    node->node.state        = record.state;
    node->node.zcl_scene_id = record.zcl_scene_id;
    node->node.needs_config = pending ? 1 : 0;
    node->generation        = ++s.generation;
    return kZ3Ok;
}

int32_t kZSM_BuildActionParams(const LogicDevice &device, const SceneAction &action, JsonPtr &params)
{
    const std::string_view text = FieldView(action.propertyValue);
    double                 value = 0;
    auto [end, ec]               = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
        return kZ3ErrInvalidArg;
    params.reset(cJSON_CreateObject());
    if (!params)
        return kZ3ErrNoMemory;
    char name[sizeof action.propertyName + 1];
    CopyText(name, FieldView(action.propertyName));
    char ep[8];
    snprintf(ep, sizeof ep, "%d", action.endpoint);
    char power[48] = {};
    if (kPidIn(kZSM_Pid_PowerOnScene, device.product_id))
        snprintf(power, sizeof power, "PowerSwitch");
    else if (kPidIn(kZSM_Pid_PowerOnSceneEp, device.product_id))
        snprintf(power, sizeof power, "PowerSwitch_%d", action.endpoint);
    bool ok = cJSON_AddNumberToObject(params.get(), name, value) != nullptr &&
              cJSON_AddStringToObject(params.get(), "epNum", ep) != nullptr;
    if (ok && power[0] != '\0' && strcmp(power, name) != 0)
        ok = cJSON_AddNumberToObject(params.get(), power, 1) != nullptr;
    if (!ok)
    {
        params.reset();
        return kZ3ErrNoMemory;
    }
    return kZ3Ok;
}

// ---- passes ----

int32_t kZSM_InterSceneConfig(SceneMapNode &node, SceneRecord &record, bool &changed)
{
    return ConfigScene(node, record, changed, nullptr);
}

int32_t kZSM_InterScenePass()
{
    ScenesState &s = Scenes();
    struct Pending
    {
        SceneMapNode node;
        uint64_t     generation;
    };
    std::vector<Pending> pending;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const MappedScene &m : s.mapping)
        {
            if (m.node.scene_id[0] != '\0' && m.node.needs_config != 0)
                pending.push_back({m.node, m.generation});
        }
    }
    auto record = NewSceneRecord();
    if (!record)
    {
        Z3LOG(9, "malloc err!!\n");
        return kZ3ErrNoMemory;
    }
    int32_t failure = 0;
    for (Pending &p : pending)
    {
        if (kZSM_StopRequested())
            break;
        if (int32_t rc = LoadOrdered(p.node.scene_id, record.get()); rc != kZ3Ok)
        {
            failure = rc; // tried again with the pass
            continue;
        }
        if (record->scene_id[0] == '\0')
            continue;
        const uint8_t             zcl_before = record->zcl_scene_id;
        bool                      changed    = false;
        std::vector<StoredAction> stored;
        const int32_t             rc = ConfigScene(p.node, *record, changed, &stored);
        if (rc == kZ3Ok)
            Z3LOG(3, "InterScene(%s) Config SUCC.\n", p.node.scene_id);
        else
        {
            Z3LOG(9, "InterScene(%s) Config FAILED(%d).\n", p.node.scene_id, rc);
            failure = rc;
        }

        std::lock_guard<std::mutex> write(s.write_mutex);
        bool                        current;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            MappedScene                *live = FindNodeLocked(p.node.scene_id);
            current                          = live != nullptr && live->generation == p.generation;
        }
        if (!current)
            DiscardStale(p.node.scene_id, zcl_before, stored);
        else
        {
            const int32_t saved = changed ? kZDB_SaveScene(record.get()) : 0;
            if (saved != 0)
            {
                // The rows still say "to be stored": the next pass stores again.
                Z3LOG(9, "save scene(%s) record failed(%d)!!\r\n", p.node.scene_id, saved);
                failure = saved;
            }
            std::lock_guard<std::mutex> lock(s.mutex);
            if (MappedScene *live = FindNodeLocked(p.node.scene_id); live != nullptr && saved == 0)
            {
                live->node.zcl_scene_id = p.node.zcl_scene_id;
                if (rc == kZ3Ok)
                    live->node.needs_config = 0;
            }
        }
        if (rc == kZ3ErrBusy)
            break;
    }
    return failure;
}

int32_t kZSM_SceneRemovalPass()
{
    if (!kZDM_StoredDevicesLoaded())
    {
        // Unread devices are not gone devices: nothing is freed, and the pass comes back
        // soon instead of in an hour.
        Z3LOG(6, "scene removal pass postponed: the device list is not loaded\r\n");
        kZSM_SetCountdown(ZsmCountdown::kSceneRemoval, kZsmSaveRetryTicks);
        return kZ3Ok;
    }
    ScenesState &s     = Scenes();
    int32_t      freed = 0;
    for (size_t i = 0; i < s.removals.size() && !kZSM_StopRequested(); ++i)
    {
        SceneRemoval entry;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            entry = s.removals[i];
        }
        if (IsFree(entry))
            continue;
        DeviceEntry device;
        if (kZDM_FindByIeee(entry.ieee_addr, &device) != 0)
        {
            freed += FreeIfUnchanged(i, entry) ? 1 : 0; // the device is gone, and its scenes with it
            continue;
        }
        if (!IsOnline(device))
            continue;
        int32_t rc = kZSS_SceneRemove(device.short_addr, entry.endpoint, entry.zcl_scene_id, entry.zcl_scene_id,
                                      kZsmRemovalWaitMs);
        if (rc == kZ3Ok)
            rc = kZSS_GroupRemove(device.short_addr, entry.endpoint, entry.zcl_scene_id, kZsmRemovalWaitMs);
        if (rc == kZ3Ok)
            freed += FreeIfUnchanged(i, entry) ? 1 : 0;
    }
    if (freed > 0)
        kZSM_SetCountdown(ZsmCountdown::kRemovalSave, kZsmSoonTicks);
    return kZ3Ok;
}

int32_t kZSM_SaveSceneRemovals()
{
    std::lock_guard<std::mutex> save(Scenes().save_mutex);
    return SaveRemovalsSerialised();
}

// ---- start-up and tests ----

namespace {

// A stored action whose removal is pending too: a delete or update stopped after its
// removals were written and before the scene's rows changed. The scene is still the
// CCU's, so the action is stored again; the storing pass frees the entry when it does.
bool Reconcile(SceneRecord &record, const std::array<SceneRemoval, kZsmRemovalTableSize> &table)
{
    bool changed = false;
    for (SceneAction &a : record.actions)
    {
        if (a.ieee_addr == 0 || a.perform_type != kZsmPerformStored)
            continue;
        for (const SceneRemoval &entry : table)
        {
            if (!IsFree(entry) && entry.ieee_addr == a.ieee_addr && entry.endpoint == a.endpoint &&
                entry.zcl_scene_id == record.zcl_scene_id)
            {
                a.perform_type = kZsmPerformStore;
                changed        = true;
                break;
            }
        }
    }
    return changed;
}

} // namespace

int32_t kZSM_LoadScenes()
{
    std::array<SceneRemoval, kZsmRemovalTableSize> table{};
    int32_t                                        removals = kZsmRemovalTableSize;
    if (kZDB_LoadSceneRemovals(table.data(), &removals) != 0)
        table = {}; // an unreadable table starts empty
    {
        std::lock_guard<std::mutex> lock(Scenes().mutex);
        Scenes().removals = table;
    }

    // Every stored scene is looked at, also beyond the 128 that get a node: a scene
    // that cannot be read or mapped still holds its ZCL id in the devices.
    int32_t result = kZ3Ok;
    int32_t rows   = 0;
    if (int32_t rc = kZDB_CountRows("z3_scene", &rows); rc != kZ3Ok)
        rows = 0; // the abstracts' read below reports the failure
    const int32_t                    capacity = std::max(rows, kZsmSceneMapMax);
    std::unique_ptr<SceneAbstract[]> abstracts(new (std::nothrow) SceneAbstract[static_cast<size_t>(capacity)]);
    auto                             record = NewSceneRecord();
    if (!abstracts || !record)
        Z3LOG(9, "malloc err!!\r\n");
    else
    {
        int32_t count = capacity;
        result        = kZDB_LoadSceneAbstracts(abstracts.get(), &count);
        if (result != kZ3Ok)
            count = 0;
        for (int32_t i = 0; i < count; ++i)
        {
            const SceneAbstract &abstract = abstracts[i];
            if (abstract.scene_id[0] == '\0')
                continue;
            bool    mapped = false;
            int32_t rc     = kZDB_LoadScene(abstract.scene_id, record.get());
            if (rc != kZ3Ok)
                Z3LOG(9, "scene(%s) not read(%d): loading goes on with the next\r\n", abstract.scene_id, rc);
            else if (record->scene_id[0] != '\0')
            {
                if (Reconcile(*record, table))
                {
                    Z3LOG(6, "scene(%s): actions with a pending removal are stored again\r\n", record->scene_id);
                    if (int32_t saved = kZDB_SaveScene(record.get()); saved != 0)
                        Z3LOG(9, "save scene(%s) record failed(%d)!!\r\n", record->scene_id, saved);
                }
                rc = kZSM_UpdateSceneMapping(*record);
                if (rc != kZ3Ok)
                    Z3LOG(9, "update scene mapping err(%d)!!\n", rc);
                mapped = rc == kZ3Ok;
            }
            if (rc != kZ3Ok && result == kZ3Ok)
                result = rc; // the first failure is answered; the others are logged
            if (!mapped && abstract.zcl_scene_id >= 1 && abstract.zcl_scene_id <= kZsmZclIdMax)
            {
                std::lock_guard<std::mutex> lock(Scenes().mutex);
                Scenes().held[IdKey(abstract.scene_id)] = abstract.zcl_scene_id;
            }
        }
    }
    LogMapping();
    return result;
}

std::vector<SceneMapNode> kZSM_SceneMapping()
{
    std::lock_guard<std::mutex> lock(Scenes().mutex);
    std::vector<SceneMapNode>   out;
    for (const MappedScene &m : Scenes().mapping)
        out.push_back(m.node);
    return out;
}

std::vector<SceneRemoval> kZSM_SceneRemovals()
{
    std::lock_guard<std::mutex> lock(Scenes().mutex);
    std::vector<SceneRemoval>   out;
    for (const SceneRemoval &entry : Scenes().removals)
    {
        if (!IsFree(entry))
            out.push_back(entry);
    }
    return out;
}

void kZSM_SceneReset()
{
    ScenesState                &s = Scenes();
    std::lock_guard<std::mutex> write(s.write_mutex);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mapping.clear();
    s.held.clear();
    s.removals   = {};
    s.generation = 0;
}
