// Multi-control: groups of up to six device endpoints that follow each other directly
// over Zigbee, through bindings made by the gateway.
//
// One member is the group's master; between the master and every other member two
// bindings are made (master to member and member to master) on the On/Off cluster
// 0x0006, or on the private cluster 0xFCC0 for the air-conditioning, fan-coil,
// floor-heating and fresh-air product types. A group arrives with the scene requests
// (actions of type "action/thing/group", the request's sceneId as its id); every add or
// update restarts it (no master, nothing configured) and the configuration pass on the
// procedure task elects the first reachable member as master and binds it with the
// others, three attempts per trigger. Members that join, leave, go offline or come back
// are reconfigured (the state-change queue); bindings no longer wanted are queued in
// the removal table of the database and removed whenever their holder is reachable.
//
// Locking. Requests rewrite a group under the module's write lock; a pass reads a group,
// talks to the devices without any lock, and saves only when nobody rewrote the group
// meanwhile. When it finds the group rewritten or deleted, it queues the removal of the
// bindings it touched that the group no longer wants.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/Database.hpp"

struct MultiCtrlStateItem
{
    uint64_t ieee_addr = 0;
    int32_t  opttype   = 0;
};

enum ZsmOptType : int32_t
{
    kZsmOptJoined  = 0,
    kZsmOptLeft    = 1,
    kZsmOptOnline  = 2,
    kZsmOptOffline = 3,
};

constexpr int32_t  kZsmStateQueueCapacity = 64;
constexpr int32_t  kZsmMulticGroupMax     = 128;  // groups one pass considers
constexpr int32_t  kZsmMulticRemovalMax   = 1024; // removal rows one pass reads
constexpr uint8_t  kZsmConfigAttempts     = 3;
constexpr int32_t  kZsmBindWaitMs         = 1000;
constexpr uint16_t kZsmClusterOnOff       = 0x0006;
constexpr uint16_t kZsmClusterPrivate     = 0xFCC0;

// The group part of an add or update request: `record` holds the members read from
// the request (is_configed and is_master 0). Rewrites the group whole (no master,
// config_cnt 3), queues the unbinding of members that were dropped and asks for a
// configuration about 1 s later. The unbinding is queued before the group is written
// and taken back when the write fails. 0, or the database's error (the old group
// stays).
int32_t kZSM_AddMultic(MulticRecord &record);
// The group part of deleteScene: every binding the group made is queued for removal
// and then the group deleted; when the delete fails the queued rows are taken back.
// 0 (also when there is no such group), or the database's error (the group stays).
int32_t kZSM_RemoveMultic(const char *multic_id);
// A device joined (0), left (1), came online (2) or went offline (3). Called from the
// service station's event callback and the device manager's table pass; only queues.
// 0, or -104 when 64 changes wait already (this one is dropped, and logged at most ten
// times a minute).
int32_t kZSM_MultiCtrlStatePush(uint64_t ieee_addr, int32_t opttype);
// The head of the state-change queue. 0, or -900 when empty.
int32_t kZSM_PopStateChange(MultiCtrlStateItem &out);
int32_t kZSM_StateChangeCount();

// ---- procedure task passes ----

// One attempt for every group with attempts left. 0 or the last failure; a group or
// the list of groups that cannot be read is a failure too (the pass is retried).
int32_t kZSM_MulticConfigPass();
// Applies one state change to every group holding the device. 0 or the last failure.
int32_t kZSM_MultiCtrlStateUpdate(uint64_t ieee_addr, int32_t opttype);
// Removes the queued bindings whose holder is online, on every cluster the pair may
// have been bound on (the holder's, and the destination's, or both kinds when the
// destination is no longer listed); rows of devices no longer listed are dropped, rows
// of offline devices wait. Skipped while the device list is not loaded. 0 or the last
// failure.
int32_t kZSM_MulticRemovalPass();

// ---- the steps ----

// Queues the unbinding, both ways, of every member of `stored` that `fresh` no longer
// has, with every other stored member (the same device's other endpoints included),
// all or none. The number of pairs queued, or the database's error.
int32_t kZSM_QueueDroppedMembers(const MulticRecord &stored, const MulticRecord &fresh);
// Adds or cancels a removal row (binding held by the source towards the destination).
int32_t kZSM_QueueUnbind(uint64_t src_ieee, uint8_t src_ep, uint64_t dst_ieee, uint8_t dst_ep);
int32_t kZSM_CancelUnbind(uint64_t src_ieee, uint8_t src_ep, uint64_t dst_ieee, uint8_t dst_ep);
// Binds member k both ways with every other reachable member (pairs already configured
// on both ends are skipped). 0; -900 member k not listed or offline; the last failing
// bind's code. `changed` when a pair was configured.
int32_t kZSM_BindMember(MulticRecord &record, int32_t k, bool &changed);
// With a master: kZSM_BindMember for it. Without: the first listed and online member
// that binds becomes the master.
int32_t kZSM_ConfigMultic(MulticRecord &record);
// The cluster a device's group bindings use.
uint16_t kZSM_BindCluster(const LogicDevice &device);

// Start-up: a group whose master pair is configured while its unbinding is queued (a
// delete or update stopped between its two writes) has that member bound again by the
// next configuration pass, which cancels the queued unbinding. 0 or the database's
// error.
int32_t kZSM_ReconcileMultic();

void kZSM_MulticReset();
