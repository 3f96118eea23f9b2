// Device manager: the gateway's picture of its Zigbee devices.
//
// One entry per device (IEEE address), loaded from the database at start-up and kept
// in step with it. It consumes the service events of the Zigbee procedures (joined,
// announce, left, attribute reports, alarms, scene recalls, offline), updates the list
// and the database, hands attribute reports to the thing models and passes device
// events on to the registered callback. It repairs events from a short address it
// does not know, judges devices online or offline, and logs the device table every 5 s.
//
// Locking. One lock guards the list. Thing-model slot 1 runs under it (it writes the
// entry's property cache); nothing that waits for a device runs under it: device
// requests decided there go to the deferred-action worker (kZDM_Defer), and callbacks
// are called after the lock is released. Lookups for other threads return copies, so
// an entry removed meanwhile is never touched.
//
// Workers: kZDM_ModuleLoopTask (the table pass every 5 s) and kZDM_DeferredTask
// (device requests decided under the lock, one at a time).
#pragma once

#include <cstdint>
#include <functional>

#include "devices/Database.hpp"
#include "zigbee/ServiceEvents.hpp"

struct GatewayOptions; // the start-up options, passed through and never read here

// A logic device in the list.
struct DeviceEntry : LogicDevice
{
    uint8_t  status_flags     = 0; // bit 0: online
    uint32_t last_seen        = 0; // uptime (s) of the last message; 0: none since start-up
    uint16_t heartbeat_period = 300;
};

constexpr int32_t  kZdmInitialCapacity = 1024;
constexpr uint16_t kZdmHeartbeatS      = 300;
constexpr uint64_t kZdmPassPeriodMs    = 5000;
constexpr uint64_t kZdmRepairHoldOffMs = 60000;

// Receives the events passed on (1, 3, 5, 6, 7, 8, 9, 10), on the thread of the handler
// that raises them and never with the device list locked.
using ZdmEventCallback = std::function<void(int32_t event, const ServiceEventPayload &record)>;
// Multi-control's state change of a router (2 online, 3 offline).
using ZdmStatePushFn = int32_t (*)(uint64_t ieee_addr, int32_t opttype);

// Loads the stored devices, starts the Zigbee procedures with this module as their
// event handler (leaving the old network only when the database positively holds no
// device), stores the callback (an empty one keeps the callback already set), sets the list capacity and starts the workers. The
// Zigbee procedures' result, or -909 when a worker cannot be started. `options` is
// not read.
int32_t kZDM_Init(const GatewayOptions *options, int32_t device_capacity, const char *device_def_path,
                  const char *uart_port, ZdmEventCallback callback);
// Stops the workers, clears the list and stops the Zigbee procedures (their result).
int32_t kZDM_Stop();

// The service event handler (run on the Zigbee procedures' event task). The result of
// the event's handler, for tests; -201 for a record of the wrong type.
int32_t kZDM_HandleServiceEvent(int32_t event, ServiceEventPayload &record);

// ---- lookups and services ----

// Copies the entry into `out` (when given). 0 or -900.
int32_t kZDM_FindByIeee(uint64_t ieee_addr, DeviceEntry *out);
int32_t kZDM_FindByShort(uint16_t short_addr, DeviceEntry *out);
// Reads a listed entry in place: runs read(entry, context) under the list's lock, so
// read must neither wait nor call this module. read's result, or -900.
using ZdmReadFn = int32_t (*)(const LogicDevice &entry, void *context);
int32_t kZDM_ReadByIeee(uint64_t ieee_addr, ZdmReadFn read, void *context);
int32_t kZDM_ReadByShort(uint16_t short_addr, ZdmReadFn read, void *context);
int32_t kZDM_Count();
// Marks a message from the device: last_seen = uptime. 0 or -900.
int32_t kZDM_Touch(uint16_t short_addr);
// Passes event 10 for the endpoint (255: every endpoint). 0.
int32_t DeviceSnapShotUpdate(uint64_t ieee_addr, uint8_t endpoint);
// DeviceSnapShotUpdate for the device of a short address. 0 or -900.
int32_t kZDM_SnapshotByShort(uint16_t short_addr, uint8_t endpoint);
// Passes a record to the callback unchanged (thing models: event 8).
int32_t kZDM_ForwardEvent(int32_t event, const ServiceEventPayload &record);
// Runs `action` on the deferred-action worker, after whatever holds the list's lock has
// released it. 0, or -901 when the queue is full.
int32_t kZDM_Defer(std::function<void()> action);
// Where the table pass reports routers going online and offline (multi-control
// registers it; until then the change is logged).
void kZDM_SetStatePush(ZdmStatePushFn fn);

// ---- the steps, for start-up and tests ----

// Merges a record into the list (new entry: online, last_seen 0, heartbeat 300; known
// IEEE address: fields replaced, state kept). The record's trees move into the entry.
// 0; -907 list full; -3.
int32_t kZDM_AddOrUpdate(LogicDevice &record);
// Reads every stored row and merges those of devices not listed yet. 0 and the number
// of rows, or the database's error (nothing listed from it, and never "no devices").
struct ZdmLoadResult
{
    int32_t result = 0;
    int32_t rows   = 0;
};
ZdmLoadResult kZDM_LoadStoredDevices();
// Whether the stored devices were read (a failed read is retried by the table pass).
bool kZDM_StoredDevicesLoaded();
void kZDM_SetCapacity(int32_t device_capacity);
int32_t kZDM_SetCallback(ZdmEventCallback callback);
// The repair after the IEEE lookup: 0 from the lookup sets a 60 s hold-off for the
// short address; a listed IEEE address gets the short address and the event is run
// again; an unlisted one is told to leave (not while the stored devices are unread).
int32_t kZDM_RepairApply(uint16_t short_addr, uint64_t ieee_addr, int32_t event, ServiceEventPayload &record);
// The zone-status row of one bit (0..9) for the entry; 0 when it applies and is to be
// reported (record's alarm id and status set), -201 otherwise. Entry must be locked.
int32_t kZDM_PumpZoneStatus(DeviceEntry &entry, uint16_t zone_status, DeviceEventRecord &record, int32_t bit);

// One pass of the table (online judgement and log).
void kZDM_TablePass();
// Runs one deferred action: 1 when one ran.
int32_t kZDM_DeferredTick();
int32_t kZDM_StartTasks();
int32_t kZDM_StopTasks();
// Returns the module to its fresh state (workers stopped, list and queue empty).
void kZDM_Reset();
