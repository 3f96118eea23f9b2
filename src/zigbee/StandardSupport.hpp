// Standard support: the Zigbee network itself and the event channel of every Zigbee
// procedure.
//
// It reads the coordinator's identity (and keeps it in Z3NetInfo), leaves the old
// network on a fresh installation, forms a network when the coordinator has none,
// times the permit-join window, dispatches the coprocessor's unsolicited frames to
// their handlers, and carries service events to the device manager one at a time,
// in the order they were pushed.
//
// Two workers (WorkerRunner): the module loop and the event task. The loop's countdowns
// are deadlines on the daemon's clock (window end, coprocessor opening and closing 3 s
// later); while a window is open or the joining list holds devices it also runs the
// joining procedures every 200 ms. With none of that it blocks until a window is
// requested. The event task blocks on the event queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <cjson/cJSON.h>

#include "zcb/ZcbMsg.hpp"
#include "zigbee/ServiceEvents.hpp"

// The coordinator's identity, from its local information answer.
struct Z3NetInfo
{
    uint64_t ieee_addr;
    uint16_t pan_id; // 0: no network
    uint8_t  channel;
    int8_t   power;
    uint32_t aux_word; // stored, meaning unknown
    uint8_t  zcb_version; // high nibble minor, low nibble patch
    uint8_t  aux_byte;    // stored, meaning unknown
    char     manufacturer[16];
    int32_t  NetChannelState; // 1 while a permit-join window is open
};

// Receives each service event on the event task. The handler owns the record while it
// runs and may move out of it; what is left is released when it returns.
using ZssEventHandlerFn = void (*)(int32_t event, ServiceEventPayload &payload);

constexpr int32_t     kZssEventQueueSize   = 128;
constexpr int32_t     kZssTickMs            = 100;
constexpr uint64_t    kZssPermitSendDelayMs = 3000; // from the request to the coprocessor command
constexpr const char *kZssServiceVersion   = "0.1.8";
constexpr const char *kZssDefaultDeviceDef = "/usr/zv/zv_device_def.json";

// Starts the message driver on the serial port (its consumer, the dispatcher below, is
// installed by the start-up wiring), remembers the event handler when one is given
// (nullptr keeps the wired one), leaves the old network when `fresh`, reads the local information, forms a network when there
// is none, sends the one-time coprocessor setting and starts both tasks.
// `device_def_path` is accepted and not used: the window loads the file set with
// kZSS_SetDeviceDefPath. 0; -900/-304/-2/-906 from the network steps; -909 when a task
// could not be started. The gateway runs on either way.
int32_t kZSS_Init(const char *device_def_path, bool fresh, const char *serial_path, ZssEventHandlerFn handler);
// Stops both tasks, releases the product list, empties the joining, duplicate-report
// and event lists and stops the message driver. The driver's result.
int32_t kZSS_Deinit();

// Asks the coprocessor for its local information and stores it. 0; -900 no network
// (PAN id 0); -906 fields missing; -3; or the driver's error.
int32_t kZSS_ReadLocalInfo(int32_t timeout_ms);
// Parses a local information payload ("status:pan:-:ieee:channel:power:ver:aux8:aux32:..")
// into Z3NetInfo and rebuilds the coprocessor version text. 0; -900 PAN id 0; -906 fields missing
// (nothing is stored then).
int32_t kZSS_ParseLocalInfo(const char *payload);

// Sets the handler that receives the service events (the start-up wiring's hook).
void kZSS_SetEventHandler(ZssEventHandlerFn handler);

// The device manager's list as the procedures reach it. The manager sits above them,
// so it is reached through two hooks the start-up wiring installs; each is swapped
// atomically and kZSS_Reset removes both.
// find copies the listed device of a short address into *out (when given): 0, or the
// list's error (-900 not listed). touch marks a message from a listed device: 0 or -900.
using ZssFindListedFn  = int32_t (*)(uint16_t short_addr, LogicDevice *out);
using ZssTouchListedFn = int32_t (*)(uint16_t short_addr);
void kZSS_SetListedDeviceHooks(ZssFindListedFn find, ZssTouchListedFn touch);
// Through the installed hook; -908 (kZ3ErrNoHandler) while none is installed: nothing
// is found and nothing marked.
int32_t kZSS_FindListedByShort(uint16_t short_addr, LogicDevice *out);
int32_t kZSS_TouchListed(uint16_t short_addr);

// Opens the permit-join window for `seconds` (restarting an open one), or closes it
// for 0 or less. The coprocessor itself is opened and closed 3 s later by the loop.
void kZSS_PermitJoining(int32_t seconds);
// The NetChannelState flag.
int32_t kZSS_IsJoining();
// A copy of the coordinator's identity.
Z3NetInfo kZSS_GetNetInfo();
// "%d.%d.%d" of 0 and the two nibbles of the firmware byte.
std::string kZSS_GetZcbVersion();

// Where the permit-join window reads the device definition file (the gateway option).
void kZSS_SetDeviceDefPath(const char *path);
// Runs fn with the loaded "devices" array (null when none is loaded). The list cannot
// be released while fn runs; fn must not open or close a window. fn's result.
int32_t kZSS_VisitProductList(const std::function<int32_t(const cJSON *devices)> &fn);

// Queues an event with its record for the event task; the record (and any JSON tree it
// owns) moves into the queue and on to the handler. 0; -3 no memory; -901 the event
// queue is full (the record is then released).
int32_t Z3SS_PushEvent(int32_t event, ServiceEventPayload payload);
// True while event 1 (joined) of this IEEE address waits in the queue: the device is
// about to be listed.
bool kZSS_JoinedEventQueued(uint64_t ieee_addr);

// The incoming-message consumer registered with the message driver: logs the frame
// and routes it by catalogue identifier; other identifiers are ignored.
void kZSS_MsgDispatch(const ZcbIncomingMsg &msg);
// The text mirrored to the debug service, "tag{payload}" within 383 characters: an
// overlong payload is cut so that the closing brace stays.
std::string kZSS_MirrorText(const char *tag, const char *payload);

// One pass of each task (their workers call them). The loop tick runs the joining
// procedures when they are due and acts on every deadline that has passed. The event
// tick delivers at most one event: 1 when it did.
void    kZSS_ModuleLoopTick();
int32_t kZSS_EventTetrieveTick();
// True while the module loop has timed work (window, send delays, joining list); when
// false its worker blocks until a window is requested.
bool kZSS_ModuleLoopHasWork();
// Wakes a blocked module loop to re-check its work (after adding a joining record).
void kZSS_ModuleLoopKick();
// Starts both tasks unless running: 0 or -909. Stops them: 0 or -909 when they did not
// end within 1 s.
int32_t kZSS_StartTasks();
int32_t kZSS_StopTasks();
// Ticks run by the module loop task since start (shows whether the task idles).
uint64_t kZSS_ModuleLoopTaskTicks();

// Stops the tasks and returns the module to its fresh state (the driver is left alone).
void kZSS_Reset();
