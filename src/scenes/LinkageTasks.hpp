// Scenes and multi-control: the two workers that do their slow work, and the
// countdowns and request flags that connect the request handlers to them.
//
//   kZSM_LinkageTimerTask  100 ms ticks while it has work: turns expired countdowns
//                          into request flags and, once a second while delayed
//                          actions wait, counts them down and runs those that are due.
//   kZSM_ProcedureTask     100 ms cycles while a request is raised or a state change
//                          waits; one cycle, in this order: scene storing (only when
//                          no group configuration is raised), group configuration,
//                          scene removal, removal table save, one state change, group
//                          removal.
//
// A countdown is a deadline on the daemon's clock (ticks of 100 ms from when it was
// set); 0 ticks means idle. Both workers are idle when nothing is due, so an idle
// gateway costs no wake-ups. After kZSM_Init the first group configuration comes at
// 30 s, the first scene storing at 45 s and the removal passes at 60 s; the removal
// passes then repeat every hour, sooner when new removals are queued. A storing pass
// that fails (a device away) is tried again after 1 s, 2 s, 4 s, ... up to an hour,
// and again about 1 s after a device joins or comes back.
//
// Delayed actions run after the list's lock is released, so a request queueing an
// action never waits behind a device command.
#pragma once

#include <cstdint>

#include <cjson/cJSON.h>

#include "runtime/Json.hpp"

constexpr uint32_t kZsmTickMs             = 100;
constexpr uint64_t kZsmVisitPeriodMs      = 1000;  // delayed actions are counted in seconds
constexpr int32_t  kZsmDelayedCapacity    = 256;
constexpr int32_t  kZsmLinkageId          = 9999;
constexpr int32_t  kZsmSoonTicks          = 10;    // a pass asked for by a request: about 1 s
constexpr int32_t  kZsmStateChangeTicks   = 30;    // configuration after a state change: about 3 s
constexpr int32_t  kZsmRemovalRepeatTicks = 36000; // removal passes: every hour
constexpr int32_t  kZsmSaveRetryTicks     = 100;   // a removal table the database refused: 10 s
constexpr int32_t  kZsmStoringBackoffMaxTicks = 36000; // failed storing passes: 1 s, 2 s, 4 s, ... at most 1 h
constexpr const char *kZsmPropertySet     = "thing.service.property.set";

enum class ZsmCountdown : int32_t
{
    kSceneConfig = 0, // scene_config_countdown: scene storing
    kMulticConfig,    // multic_config_countdown: group configuration
    kSceneRemoval,    // scene_removal_countdown: scene removal pass
    kRemovalSave,     // removal_save_countdown: the removal table is written back
    kMulticRemoval,   // multic_removal_countdown: group removal pass
};
constexpr int32_t kZsmCountdownCount = 5;

// Values set by kZSM_Init, in the order of ZsmCountdown.
constexpr int32_t kZsmStartTicks[kZsmCountdownCount] = {450, 300, 600, 0, 600};

// One delayed action of an executed scene.
struct LinkageItem
{
    int32_t   id        = kZsmLinkageId;
    uint64_t  ieee_addr = 0;
    char      method[64] = {};
    OwnedJson params;      // the property set's params, owned (copies are deep)
    int32_t   counter = 0; // seconds left
};

// Start-up of scenes and multi-control (after the device manager): loads the scene
// mapping and the removal table, sets the countdowns to their start values and starts
// both workers. 0, the database's read error or a mapping error (the workers start all
// the same), or -909 when a worker cannot be started. Nothing when already running.
int32_t kZSM_Init();
// Asks both workers to stop and empties the delayed-action list. A pass in progress
// ends after its current device request; the call waits for that at most a few
// seconds. 0, or -909 when a worker did not end in time.
int32_t kZSM_Stop();
// Stops the workers and returns scenes, multi-control and the tasks to their fresh
// state (tests).
void kZSM_Reset();
// True between kZSM_Init and kZSM_Stop.
bool kZSM_TasksRunning();
// True once kZSM_Stop was asked: long passes end early.
bool kZSM_StopRequested();

// Sets a countdown to `ticks` from now (0 or less: idle) and wakes the timer. Setting
// the storing countdown ends its back-off.
void kZSM_SetCountdown(ZsmCountdown which, int32_t ticks);
// The delay the last failed storing pass chose (ticks), 0 when none is backing off.
int32_t kZSM_StoringBackoffTicks();
// Whole ticks left (rounded up); 0 when idle.
int32_t kZSM_CountdownTicks(ZsmCountdown which);
// True when the countdown expired and its pass has not been taken up yet.
bool kZSM_RequestPending(ZsmCountdown which);

// Queues a property set to run after `seconds` (at least 1): it runs at the
// `seconds`-th visit of the list, between seconds - 1 and seconds later. 0; -907 the
// list holds 256 actions; -201 bad arguments; -3.
int32_t kZSM_QueueDelayedAction(uint64_t ieee_addr, const char *method, const cJSON *params, int32_t seconds);
int32_t kZSM_DelayedCount();
// Runs `method` with `params` on the device through the service station's device
// request path, without waiting for a confirmation. The service slot's result.
int32_t kZSM_RunDeviceMethod(uint64_t ieee_addr, const char *method, const cJSON *params);

// Tells the procedure task that the state-change queue holds an item.
void kZSM_SignalStateChange();

// ---- the workers' steps (tests on driven time go through the pump) ----

void     kZSM_LinkageTimerTick();
uint64_t kZSM_LinkageTimerNextDue();
void     kZSM_ProcedureTick();
uint64_t kZSM_ProcedureNextDue();
