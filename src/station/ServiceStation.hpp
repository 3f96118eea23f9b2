// The service station: turns the CCU's (and the debugger's) requests into work for the
// other modules and answers them, and turns the device manager's events into posts.
//
// Two workers:
//   kZ3GWSS_IncomingMsgHandleTask  takes one thing message at a time off the intake's
//                                  queue, dispatches it and sends its reply; it sleeps
//                                  until the intake wakes it.
//   kZ3GWSS_ModuleLoopTask         20 ms ticks while it has work: the delayed posts at
//                                  their due time, the gateway's randomised periodic
//                                  report (every 240 to 300 s) and, every 5 s, the
//                                  interface retry and the gateway status line.
// The event callback runs on the thread of whoever raises the event (the device
// manager's event task).
//
// Dispatch by msgtype, productCode and method:
//   "/extend/..."          the debug methods (hook; 201 until they exist)
//   productCode of a device  the device's thing-model service slot, run on a copy of
//                          the device's entry; with confirmations registered by the
//                          slot the reply is left to the message driver
//   "gateway_2"            the gateway methods below; scene methods go to the scene
//                          hooks (201 until scenes exist)
// A request whose members had the wrong JSON type (malformed) is answered 202 without
// being routed. Reply codes: 200 for 0, 201 for -202, 202 for -201, 999 for anything
// else. A message that is itself a reply is neither routed nor answered.
#pragma once

#include <cstdint>

#include <cjson/cJSON.h>

#include "ccu/Envelope.hpp"
#include "zcb/ZcbTypes.hpp"
#include "zigbee/ServiceEvents.hpp"

constexpr uint32_t kStationLoopTickMs      = 20;
constexpr uint64_t kStationInfoPeriodMs    = 5000;   // interface retry and status line
constexpr uint32_t kStationReportSpreadMs  = 60000;  // random part of the report period
constexpr uint32_t kStationReportBaseMs    = 240000; // fixed part after the first report
constexpr int32_t  kStationReportDelayMs   = 600;    // the periodic report's post delay
constexpr int32_t  kStationSnapshotDelayMs = 200;    // property posts after a change
constexpr int32_t  kStationJoinWindowS     = 120;
constexpr int32_t  kStationJoinRowLimit    = 512;    // device rows at which joining is refused
constexpr int32_t  kStationAnnounceDelayMs = 1000;   // announcement after the interface appears

// ---- hooks to the modules of later issues (each answers -202 until installed) ----

// Scene requests and the debug methods: (request, reply data) -> result.
using StationRequestFn = int32_t (*)(const ThingMessage &message, cJSON *data);
// "thing.service.addScene" and "thing.service.updateScene" (one handler for both),
// "deleteScene", "executeScene".
void kZ3GWSS_SetSceneHandlers(StationRequestFn add_or_update, StationRequestFn remove, StationRequestFn execute);
// Every msgtype beginning with "/extend/".
void kZ3GWSS_SetExtendHandler(StationRequestFn extend);
// Removal of a device whose product type is "VirtualDevice" (instead of a Zigbee
// leave request): its short address.
using StationVirtualRemoveFn = int32_t (*)(uint16_t short_addr);
void kZ3GWSS_SetVirtualRemove(StationVirtualRemoveFn remove);
// Multi-control's state change: opttype 0 when a device was added, 1 when removed.
using StationMulticPushFn = int32_t (*)(uint64_t ieee_addr, int32_t opttype);
void kZ3GWSS_SetMulticStatePush(StationMulticPushFn push);

// ---- requests ----

// Routes one message (see above) with an empty reply data object. `pending` is the
// request's reply state; a device slot may register confirmations in it. The route's
// result.
int32_t kZ3GWSS_Dispatch(const ThingMessage &message, cJSON *data, PendingReply &pending);
// Everything the incoming task does with one message: dispatch, then for a request the
// reply, sent at once to the message's source (0 CCU, 1 debugger, 2 both) or, when the
// slot registered confirmations, handed to the message driver. The dispatch result.
int32_t kZ3GWSS_HandleMessage(const ThingMessage &message);

// Gateway property set. Every member is checked before anything is applied: -201
// without params, for a settable member that is not a text ("name") or a flag (0, 1
// or a boolean), one given twice, or when no member names a property it can set
// (read-only and unknown members are logged and skipped). A join window asked for
// with 512 device rows stored is refused (-907; the database's error when they cannot
// be counted). Then the steps that can fail: the coprocessor setting frame (its
// queueing error) and the new name (-904 when it cannot be stored: the old one stays);
// the first failure ends the request. 0 when everything was applied.
int32_t kZ3GWSS_GatewayPropertySet(const cJSON *params);
// Gateway property get: adds the value of each non-null key of params. 0 when every
// key was answered; -908 when one names no property (the others answered); -201
// without params or data; -3.
int32_t kZ3GWSS_GatewayPropertyGet(const cJSON *params, cJSON *data);

// ---- events ----

// The device manager's event callback (events 1, 3, 5, 6, 8, 9, 10; others are logged).
void kZ3GWSS_EventCallback(int32_t event, const ServiceEventPayload &record);

// ---- workers ----

// Start one worker each (0, or -909 when its thread cannot be created). Starting the
// incoming task installs the intake's wake; starting the loop installs the delayed
// posts' wake and draws the first report time.
int32_t kZ3GWSS_StartIncomingMsgHandleTask();
int32_t kZ3GWSS_StartModuleLoopTask();
// One pass of each worker and the clock time of its next pass (kWorkerIdle: none).
void     kZ3GWSS_IncomingMsgHandleTick();
uint64_t kZ3GWSS_IncomingMsgHandleNextDue();
void     kZ3GWSS_ModuleLoopTick();
uint64_t kZ3GWSS_ModuleLoopNextDue();
// Clock time of the next periodic report (tests).
uint64_t kZ3GWSS_NextReportMs();
bool     kZ3GWSS_IncomingTaskRunning();
bool     kZ3GWSS_ModuleLoopRunning();

// Stops both workers and removes their wake hooks. 0, or -909 when one did not stop.
int32_t kZ3GWSS_StationStop();
// Stops the workers and clears every hook (tests start clean).
void kZ3GWSS_StationReset();
