// Door lock ("Doorlock"): a battery lock that talks to the gateway almost only through
// private OOD messages. It reports its status, asks for the time and notifies
// openings, keys added and deleted, the doorbell and alarms; the gateway opens it with
// a password from the CCU, switches remote opening on and off and reads its key list.
//
// Properties (endpoint 1): "Battery" (percent, steps of 0.5) and
// "remoteOpenDoorSwitch": 0 off, 1 on, and the two unconfirmed states
//   2  off was requested, the lock is still on
//   3  on was requested, the lock is still off
// which the snapshot shows as the lock's real state (2 as 1, 3 as 0). Remote opening
// is allowed in states 1 and 3 and while nothing is cached.
//
// Lock notifications are event posts of their own (kTM_DoorLockEventPost); alarms go
// to the device manager as service event 5.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "thingmodels/ThingModelTable.hpp"
#include "zigbee/PrivateCluster.hpp"

// ---- product ids of the door lock ----

// Every lock: the snapshot is built by kTM_Snap_DoorLock.
constexpr auto kTM_Pid_DoorLock = std::to_array<uint32_t>({11701, 11702});
// Locks that miss remote-opening settings: a pending setting is sent again after every
// message from the lock.
constexpr auto kTM_Pid_DoorLockResync = std::to_array<uint32_t>({11702});

// ---- limits ----

constexpr int32_t kTmLockOpenWaitMs  = 7000; // open request and each user-list page
constexpr int32_t kTmLockSetWaitMs   = 3000; // remote-opening setting
// The open request is 18 bytes and the password, within the data an OOD request
// carries (kOodDataSize).
constexpr size_t kTmLockOpenHeader  = 18;
constexpr size_t kTmLockPasswordMax = kOodDataSize - kTmLockOpenHeader;
// A user-list page is asked at most this many times (send errors, time-outs, refusals,
// answers to another request) before the read gives up.
constexpr int kTmLockPageTriesMax = 4;
// Pages of 8 keys read at most: a lock that always answers a full page ends here.
constexpr int kTmLockPagesMax = 32;

// Reply members and values.
constexpr uint8_t kTmLockFeedbackRemoteOff = 19;   // "openfeedback": remote opening is off
constexpr uint8_t kTmLockFeedbackNoMatch   = 0xFF; // the answer was not the lock's to this request

// ---- lock events ----

enum TmLockEventKind : uint8_t
{
    kTmLockOpened    = 0,
    kTmLockKeyAdded  = 1,
    kTmLockKeyDelete = 2,
    kTmLockDoorBell  = 3,
    kTmLockGeneric   = 100,
};

struct LockEvent
{
    uint64_t ieee_addr  = 0;
    uint8_t  channel    = 1;
    uint16_t short_addr = 0;
    uint8_t  kind       = 0;
    char     key_id[11] = {}; // "%03d" of the key number
    uint8_t  key_role   = 0;
    uint8_t  key_type   = 0;
};

// Where lock events are posted (the station's delayed post, at once): the device's
// IEEE address (the poster finds its product id), topic, method, params. Installed by
// the start-up wiring; until then a post answers kZ3ErrNoHandler.
using TmLockPostFn = int32_t (*)(uint64_t ieee_addr, const char *topic, const char *method, const cJSON *params);
void kTM_DoorLockSetPoster(TmLockPostFn fn);

// ---- requests to the lock (private opcodes, id 0xFFFFFFFF, channel 1) ----

// Opens the lock (opcode 0x10) with the gateway's local time and `password` (1 to
// kTmLockPasswordMax characters; never written to a log), waiting up to 7000 ms.
// `status` receives the lock's answer status, or kTmLockFeedbackNoMatch when the
// answer was for another device or request. 0; -201 no or too long password; -906 an
// answer without fields; -304 the coprocessor refused; the driver's error.
int32_t kTM_DoorLockOpen(uint16_t short_addr, const char *password, uint8_t *status);
// Switches remote opening (opcode 0x25, data [value 0 or 1]) and waits `wait_ms`. 0
// when the lock confirms [00, value]; -909 when it refuses, reports another value or
// answers another request; -906 an answer without fields; the driver's error.
int32_t kTM_DoorLockSetRemoteOpen(uint16_t short_addr, uint8_t value, int32_t wait_ms);
// Reads the key list page by page (opcode 0x15, 8 keys a page) into `out`, one
// {"KeyID", "KeyRole", "KeyType"} object per key. A page is asked again after a
// failure, at most kTmLockPageTriesMax times; at most kTmLockPagesMax pages are read.
// 0; -201 no array; the last failure's code (-909 refused or another request's answer,
// or the driver's error); -907 the lock still had keys after the last page.
int32_t kTM_DoorLockReadUsers(uint16_t short_addr, cJSON *out);
// ---- reading the lock's answers (pure; `answer` is the driver's answer text) ----

// The open request's answer: `status` receives the lock's status when the answer is
// this device's to opcode 0x10 and carries one, else kTmLockFeedbackNoMatch. 0; -906
// an answer without fields; -304 the coprocessor refused.
int32_t kTM_DoorLockOpenAnswer(const char *answer, uint16_t short_addr, uint8_t *status);
// One key-list page: appends its keys to `out` and sets `full` when it held 8. Only
// the entries that arrived are read, and a page announcing more keys than it carries
// is refused whole. 0; -906 fields missing or a page cut short; -909 refused or an
// answer to another device or request; -3.
int32_t kTM_DoorLockUserPage(const char *answer, uint16_t short_addr, cJSON *out, bool *full);

// Posts a lock event at once on its kind's topic and method (any other kind on
// "unknow"); params {"KeyID", "KeyRole", "KeyType"} for kinds 0 to 2, else {}. The
// poster's result; -3.
int32_t kTM_DoorLockEventPost(const LockEvent &event);

// ---- slots ----

int32_t kTM_AttrUpdate_DoorLock(LogicDevice *device, const AttrRecord *record, SnapshotRef *out);
int32_t kTM_Service_DoorLock(LogicDevice *device, const char *method, const cJSON *params, cJSON *replyData,
                             PendingReply *pending);
int32_t kTM_OodMsg_DoorLock(LogicDevice *device, AttrBatch *batch, const OodMessage *message, OodMessage *reply);
int32_t kTM_SceneAction_DoorLock(LogicDevice *device, const char *propertyName, uint8_t endpoint,
                                 const char *valueText, SceneExtField *out);
// The snapshot of a lock: "Battery" truncated to an integer and the effective
// "remoteOpenDoorSwitch" (2 as 1, 3 as 0), when cached. Always true (a lock without
// endpoint 1 shows nothing).
bool kTM_Snap_DoorLock(const LogicDevice &device, uint8_t endpoint, cJSON *out);
// The open request as an operation: params {"password"}, out gets "openfeedback".
int32_t kTM_DoorLockOpenOperation(LogicDevice *device, const cJSON *params, cJSON *out);

constexpr TmModelSlots kTM_DoorLock = {kTM_AttrUpdate_DoorLock, kTM_Service_DoorLock, kTM_OodMsg_DoorLock, nullptr,
                                       kTM_SceneAction_DoorLock};
