// Start-up wiring: see StationWiring.hpp.
#include "station/StationWiring.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "ccu/CcuLink.hpp"
#include "debug/DebugMethods.hpp"
#include "debug/DebugService.hpp"
#include "devices/Database.hpp"
#include "devices/DeviceManager.hpp"
#include "identity/GatewayPosts.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "scenes/MultiControl.hpp"
#include "scenes/SceneManager.hpp"
#include "screens/ScreenLink.hpp"
#include "station/ServiceStation.hpp"
#include "station/DelayedPosts.hpp"
#include "station/DeviceAccess.hpp"
#include "station/ThingMessageBuilders.hpp"
#include "station/ThingPost.hpp"
#include "station/ThingSnapshots.hpp"
#include "thingmodels/ThingModelHooks.hpp"
#include "thingmodels/ThingModelTable.hpp"
#include "thingmodels/ThingModel_HVAC.hpp"
#include "thingmodels/ThingModel_DoorLock.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/Attributes.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/PrivateCluster.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

// Adapts a scene request to the scene module by passing the message's address where the module
// takes a pointer. The module's result is returned unchanged.
int32_t SceneAddOrUpdate(const ThingMessage &message, cJSON *data) { return kZSM_AddScene(&message, data); }
int32_t SceneDelete(const ThingMessage &message, cJSON *data) { return kZSM_DeleteScene(&message, data); }
int32_t SceneExecute(const ThingMessage &message, cJSON *data) { return kZSM_ExecuteScene(&message, data); }

// Raw coprocessor traffic and private-cluster frames to the debugger (nothing is posted
// while none is attached).
void DebugUpload(const char *text) { kZ3IgnoreResult(kZ3DBGS_UploadPost(text)); }

// Adapts the device manager's event handler to the hook's void signature, so the handler's result
// never reaches the Zigbee service.
void DeviceManagerEvent(int32_t event, ServiceEventPayload &record)
{
    kZ3IgnoreResult(kZDM_HandleServiceEvent(event, record)); // the handler logs its failures
}

// Copies a listed entry's record part (trees included) into the LogicDevice `context`.
int32_t CopyRecord(const LogicDevice &entry, void *context)
{
    *static_cast<LogicDevice *>(context) = entry;
    return kZ3Ok;
}

// The listed device for the Zigbee procedures: the entry's record part, copied under
// the list's lock (nothing is copied when out is null).
int32_t FindListedByShort(uint16_t short_addr, LogicDevice *out)
{
    // CopyRecord is handed over only with a non-null out, because out becomes its context and the
    // copier writes through it. The lookup's own result is returned as is.
    return kZDM_ReadByShort(short_addr, out != nullptr ? CopyRecord : nullptr, out);
}

// The climate panels' linkage: the members of every multi-control group of a device
// endpoint (at most four groups), from the database.
int32_t HvacLinkMembers(uint64_t ieee_addr, uint8_t endpoint, std::vector<TmLinkMember> &out)
{
    // Room for four group ids. count enters as that capacity and is read back below as the number
    // filled.
    char    ids[4][24] = {};
    int32_t count      = 4;
    int32_t rc         = kZDB_FindMulticByDevice(ieee_addr, endpoint, ids, &count);
    // A failed lookup returns its code with out untouched. Finding no groups is still success,
    // with nothing appended.
    if (rc != kZ3Ok)
        return rc;
    // The loop is also bounded by 4, so a count larger than the array can never index past ids.
    for (int32_t i = 0; i < count && i < 4; ++i)
    {
        MulticRecord record;
        // A group that cannot be loaded, or that comes back with an empty id, is skipped rather
        // than failing the whole lookup.
        if (kZDB_LoadMultic(ids[i], &record) != kZ3Ok || record.multic_id[0] == '\0')
            continue;
        for (const MulticMember &member : record.members)
        {
            // Members are packed at the front, so the first zero IEEE address ends the list.
            if (member.ieee_addr == 0)
                break;
            // Appends without clearing out, so the caller's existing entries are kept and a member
            // shared by two groups appears once per group.
            out.push_back({member.ieee_addr, member.endpoint});
        }
    }
    return kZ3Ok;
}

// A listed device's record part, copied under the list's lock.
int32_t FindListedByIeee(uint64_t ieee_addr, LogicDevice *out)
{
    return kZDM_ReadByIeee(ieee_addr, out != nullptr ? CopyRecord : nullptr, out);
}

// A door lock's event, posted at once: productCode the listed device's product id
// ("unknow" for a device not listed), deviceCode its IEEE address.
int32_t PostLockEvent(uint64_t ieee_addr, const char *topic, const char *method, const cJSON *params)
{
    // Both texts are built before posting. A device that is not listed still gets its IEEE address
    // as deviceCode.
    const std::string product = kZ3GWSS_DeviceProductCode(ieee_addr);
    const std::string code    = kZ3GWSS_DeviceCodeText(ieee_addr);
    // Handed to the delayed list with zero delay and the whole-thing key. The list's result, for
    // example a full list, is the caller's result.
    return kZ3GWSS_PostLater(topic, product.c_str(), code.c_str(), method, params, kWholeThingKey, 0, false);
}

// Each row pairs a description with a captureless lambda or a plain function, which converts to
// the install function pointer. kZ3GWSS_InstallWiring runs the rows top to bottom, so the codec's
// dispatch is set before the driver's consumer and the reply senders.
constexpr WiringHook kWiring[] = {
    {"codec dispatch: checked frames to the message driver", [] { kZZcbMsg_SetDispatch(kZZcbDri_Dispatch, nullptr); }},
    {"driver consumer: incoming frames to the Zigbee dispatcher", [] { kZZcbDri_SetConsumer(kZSS_MsgDispatch); }},
    {"reply senders: completed replies to the channel each request came from",
     [] {
         // Replies to CCU requests go back on the CCU link, and replies to debugger requests go on
         // the debug channel.
         kZZcbDri_SetReplySender(kZ3CCUS_SendToCcu);
         kZZcbDri_SetDebugReplySender(kZ3DBGS_SendToDebugger);
     }},
    {"attribute update: confirmed values to AttrUpdateHandler",
     [] { kZZcbDri_SetAttrUpdateHandler(AttrUpdateHandler); }},
    {"upload post: raw coprocessor bursts to the debug service",
     [] { kZZcbDri_SetUploadPost(DebugUpload); }},
    {"debug mirror: private-cluster frames to the debug service", [] { kZSS_SetDebugMirror(DebugUpload); }},
    {"debug sender: every post and the debugger's replies to the debug channel",
     [] { kZ3GWSS_SetDebugSender(kZ3DBGS_SendToDebugger); }},
    {"event handler: Zigbee service events to the device manager",
     [] { kZSS_SetEventHandler(DeviceManagerEvent); }},
    {"listed devices: the Zigbee procedures' short-address lookups and message marks to the device manager",
     [] { kZSS_SetListedDeviceHooks(FindListedByShort, kZDM_Touch); }},
    {"event callback: device manager events to the service station",
     [] { kZDM_SetCallback(kZ3GWSS_EventCallback); }},
    {"thing models: learnt values, snapshots, events and deferred I/O to the Zigbee support and the device "
     "manager",
     [] { kTM_SetHooks({AttrUpdateHandler, DeviceSnapShotUpdate, Z3SS_PushEvent, kZDM_Defer}); }},
    {"climate linkage: multi-control groups and listed devices to the climate panel model",
     [] { kTM_SetHvacLinkHooks({HvacLinkMembers, FindListedByIeee}); }},
    {"door lock events: lock notifications to the thing message builders",
     [] { kTM_DoorLockSetPoster(PostLockEvent); }},
    {"device hooks: device entries (read in place or copied) and service slots to the station's device access",
     [] { kZ3GWSS_SetDeviceHooks(kZ3GWSS_WiredDeviceHooks()); }},
    {"gateway posts: the announcement, property posts, post now and device services to the CCU link, the debug "
     "service and scenes",
     kZ3GWSS_InstallGatewayPosts},
    {"scene requests: add, update, delete and execute to scenes",
     [] { kZ3GWSS_SetSceneHandlers(SceneAddOrUpdate, SceneDelete, SceneExecute); }},
    {"extend requests: \"/extend/\" messages to the debug methods",
     [] { kZ3GWSS_SetExtendHandler(kZ3DBGS_ExtendDispatch); }},
    {"virtual removal: removed wall screens to the virtual device link",
     [] { kZ3GWSS_SetVirtualRemove(kTM_VirtualRemove); }},
    {"virtual identity: screens being interviewed to the virtual device link",
     [] { kZSS_SetVirtualDeviceHandover(kTM_VirtualIdentityRequest); }},
    {"multi-control: devices added and removed to multi-control",
     [] { kZ3GWSS_SetMulticStatePush(kZSM_MultiCtrlStatePush); }},
    {"multi-control: routers going online and offline to multi-control",
     [] { kZDM_SetStatePush(kZSM_MultiCtrlStatePush); }},
};

} // namespace

// The span views the static table, so it stays valid for the whole run and tests can walk every
// row's name.
std::span<const WiringHook> kZ3GWSS_Wiring() { return kWiring; }

void kZ3GWSS_InstallWiring()
{
    // Runs every row in table order with no error path, so no row is skipped.
    for (const WiringHook &hook : kWiring)
        hook.install();
}

void kZ3GWSS_InstallGatewayPosts()
{
    // The four station entry points that the lower modules call back into. kGwPosts_Install
    // receives them as one set.
    GatewayPostHooks posts;
    posts.announce           = kZ3GWSS_PostGatewayAnnouncement;
    posts.properties         = kZ3GWSS_PostGatewayProperties;
    posts.post_now           = kZ3GWSS_PostNow;
    posts.run_device_service = kZ3GWSS_RunDeviceService;
    kGwPosts_Install(posts);
}

BuilderDeviceHooks kZ3GWSS_WiredDeviceHooks()
{
    BuilderDeviceHooks hooks;
    // read_device reads an entry in place under the list's lock, while copy_device copies its
    // record part out through FindListedByIeee. The two thing-model slots come from the
    // thing-model module.
    hooks.read_device    = kZDM_ReadByIeee;
    hooks.copy_device    = FindListedByIeee;
    hooks.model_snapshot = kTM_ModelSnapshot;
    hooks.run_service    = kTM_CallService;
    return hooks;
}
