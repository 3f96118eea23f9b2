// Scenes: the CCU's named lists of property settings, kept in the database and, where
// a device's thing model can express an action, stored in the device as a ZCL scene so
// that one broadcast recall runs them all.
//
// A stored scene's actions share one ZCL scene id (1..128), which is also the group
// id the devices join. The mapping list (one node per scene, at most 128) remembers
// each scene's id and whether actions still wait to be stored; the storing pass on the
// procedure task works them off. Changed and deleted scenes leave ZCL scenes in devices;
// the removal table (128 entries, persisted) lists them until the devices drop them.
// A request that queues removals writes the table before it answers, ahead of the
// scene's own rows, and a full table refuses it (-907) rather than overwrite a pending
// removal.
//
// The perform type of an action (stored in the database):
//   0 to be stored in the device    1 stored in the device
//   2 carried out by the gateway    3 device not listed at add/update
//   4 device gone when storing was tried
// Execution runs 0, 2 and 4 itself, leaves 1 to the recall and skips 3.
//
// Requests. "sceneId" (text, cut to 23 characters) and "actions" (array, at most 127
// elements) are read whole before anything changes, so a request is carried out whole
// or refused: a member of the wrong type, a deviceCode that is not hexadecimal, an
// endpoint or delay out of range, or a scene action without deviceCode, propertyName
// or propertyValue gives -201. Elements of type "action/thing/group" are multi-control
// members (MultiControl.hpp); scene actions and members are numbered apart, so a
// request carrying both defines the scene and the group whole.
//
// Locking. The mapping list and the removal table are guarded by the module's lock; a
// save lock keeps writes of the removal table in order (an older copy never lands
// after a newer one); a further lock serialises rewrites of a scene (requests) with
// the storing pass's saves, and the pass saves only when nobody rewrote the scene
// since it read it (otherwise it queues the removal of what it stored for actions that
// are gone). No lock is held while a device is asked anything.
#pragma once

#include <cstdint>
#include <vector>

#include <cjson/cJSON.h>

#include "records/ThingMessage.hpp"
#include "devices/Database.hpp"
#include "runtime/Json.hpp"

constexpr int32_t  kZsmSceneMapMax      = 128;
constexpr int32_t  kZsmRemovalTableSize = 128;
constexpr int32_t  kZsmActionMax        = 127; // actions of one request
constexpr uint8_t  kZsmZclIdMax         = 128;
constexpr uint8_t  kZsmZclIdNone        = 255; // every id taken
constexpr int32_t  kZsmDeviceWaitMs     = 2000; // group and scene add
constexpr int32_t  kZsmRemovalWaitMs    = 1000; // scene and group remove
constexpr const char *kZsmGroupMemberType = "action/thing/group";

enum ZsmPerformType : uint32_t
{
    kZsmPerformStore    = 0,
    kZsmPerformStored   = 1,
    kZsmPerformGateway  = 2,
    kZsmPerformUnlisted = 3,
    kZsmPerformGone     = 4,
};

struct SceneMapNode
{
    char     scene_id[24] = {};
    uint32_t state        = 0;
    uint8_t  zcl_scene_id = 0; // 0: none
    uint32_t needs_config = 0; // non-zero while an action waits to be stored
};

// ---- request handlers (the service station's incoming message thread) ----

// "thing.service.addScene" and "thing.service.updateScene": rewrites the scene and/or
// the multi-control group of "sceneId". 0 (also for a request without actions, which
// changes nothing); -200 no message or data; -201 bad parameters (nothing changed);
// -907 more than 127 actions; -3; a database error (the old scene stays whole); -901
// the scene was written but 128 scenes are mapped already (it is never stored in
// devices); the group part's error. A request with both parts answers the first
// failure.
int32_t kZSM_AddScene(const ThingMessage *message, cJSON *data);
// "thing.service.deleteScene": the scene (its stored actions queued for removal) and
// the group (its bindings queued for removal). 0 also when neither exists; -200;
// -201 no usable sceneId; -904 the database refused (what it refused stays); -907 the
// scene removal table has no room (the scene stays).
int32_t kZSM_DeleteScene(const ThingMessage *message, cJSON *data);
// "thing.service.executeScene": one broadcast recall when the scene has a ZCL scene
// id, then a property set per action the gateway carries out, at once or through the
// delayed-action list. 0 (also for a scene that does not exist); -200; -201; a
// database read error; otherwise the last failing action's code (-900 device not
// listed, -907 delayed-action list full, -201 a value that is not a number, the
// device request's error).
int32_t kZSM_ExecuteScene(const ThingMessage *message, cJSON *data);

// ---- the operations behind them ----

// Removes the scene: its actions stored in devices are queued for removal (the table
// written), then its rows deleted and its node unlinked. 0; -900 no such scene; -904
// the removals or the rows could not be written (the scene stays, nothing queued);
// -907 the removal table has no room (the scene stays).
int32_t kZSM_RemoveScene(const char *scene_id);
// Queues the removal of every action of `stored` that was in a device (perform type
// 1) and has no action with the same device, endpoint, property name and delay in
// `fresh`, and writes the table at once. The number queued; -907 no room for them all
// (none queued); the database's error (none queued).
int32_t kZSM_QueueDroppedActions(const SceneRecord &stored, const SceneRecord &fresh);
// Records that (device, endpoint) still holds ZCL scene `zcl_scene_id`: the entry
// already holding these, else the first free; the table is written at once and the
// removal pass asked for about 1 s later. 0; -907 the table is full (a pending removal
// is never overwritten: nothing is queued); the database's error (the entry is kept
// and the save tried again 10 s later).
int32_t kZSM_QueueSceneRemoval(uint64_t ieee_addr, uint8_t endpoint, uint8_t zcl_scene_id);
// The scene's mapped (or reserved) ZCL id when it has one; otherwise the id from 1 to
// 128 that no scene holds, mapped or not, with the fewest pending removals (the
// smaller on a tie); 255 when every id is taken.
uint8_t kZSM_AllocInterSceneId(const char *scene_id);
// Creates or updates the scene's node. 0; -201 empty id; -901 128 nodes already.
int32_t kZSM_UpdateSceneMapping(const SceneRecord &record);
// Builds the params of an action's property set for the device: the property with
// the value as a number, "epNum" as text, and the power member for the products that
// switch on with a scene. 0; -201 a value that is not a number; -3.
int32_t kZSM_BuildActionParams(const LogicDevice &device, const SceneAction &action, JsonPtr &params);

// ---- procedure task passes ----

// Stores one scene's pending actions in the devices (group add, then scene add). 0;
// -900 no action; -901 a device offline (its actions wait); -902 stopped for a group
// configuration; -907 the removal table has no room for what a failed attempt would
// leave in a device (those actions wait). `changed` tells whether the record must be saved; the node's and the
// record's ZCL id go to 0 when nothing could be stored.
int32_t kZSM_InterSceneConfig(SceneMapNode &node, SceneRecord &record, bool &changed);
// Runs kZSM_InterSceneConfig for every node that needs it. 0 or the last failure.
int32_t kZSM_InterScenePass();
// Asks every device in the removal table (when listed and online) to drop the scene
// and leave the group; frees the entries that succeeded and those whose device is no
// longer listed. Skipped while the device list is not loaded. 0.
int32_t kZSM_SceneRemovalPass();
// Writes the whole removal table back. The database's result.
int32_t kZSM_SaveSceneRemovals();

// ---- start-up and tests ----

// Loads the removal table and builds the mapping list from the stored scenes. An
// action recorded as stored whose removal is also pending (a stop between the two
// writes of a delete or update) is set to be stored again. A scene that cannot be
// read or mapped is logged and skipped; its ZCL id, and that of every stored scene
// beyond the 128 mapped, stays reserved until the scene is rewritten or deleted. 0,
// the abstracts' read error, or the first scene's read or mapping error.
int32_t kZSM_LoadScenes();
std::vector<SceneMapNode> kZSM_SceneMapping();
// The used entries of the removal table, in table order.
std::vector<SceneRemoval> kZSM_SceneRemovals();
void kZSM_SceneReset();
