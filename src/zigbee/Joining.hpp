// Joining and device interview: the joining list, the handlers of the join, announce
// and leave notifications and of the descriptor answers, the joining check that
// drives each interview, identification (Basic cluster, IAS zone state, private
// cluster) against the device definition file, and the leave request.
//
// While a permit-join window is open every device that joins gets a record in the
// joining list. The joining check (every 200 ms, from the standard support's loop)
// sends the request of each record's interview step when its countdown runs out; the
// answers arrive through the dispatcher and move the record on. A record that is
// identified and bound is reported as service event 1 and leaves the list; one that
// is not identified within 60 s leaves it silently; when the window closes, a record
// already identified is reported and every other one is told to leave the network.
//
// The list has its own lock. A pass decides under it and sends after releasing it:
// nothing here waits for an answer while holding the lock.
//
// Interview answers are untrusted: every parser reads through bounded readers, a list
// longer than its frame or a field longer than its record is refused (-201) and a
// broadcast short address (0xFFF8 and above) is refused before anything else is read.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <cjson/cJSON.h>

#include "records/LogicDevice.hpp"
#include "zigbee/PrivateCluster.hpp" // the interview's private query; its tests build packages

// A device being interviewed: its logic device record and the interview state.
struct JoiningDevice : LogicDevice
{
    int32_t  step            = 0;
    int32_t  ffd             = 0; // announced itself as a full-function device
    int32_t  bound           = 0; // reporting bindings sent, or the IAS zone is enrolled
    uint8_t  interview_ep    = 1;
    uint16_t countdown       = 5; // joining passes until the step acts
    uint16_t step_timeout_ms = 1600;
    uint8_t  attempts        = 0;
    uint16_t lifetime        = 300; // joining passes left (60 s)
};

// Interview steps.
enum ZssJoiningStep : int32_t
{
    kJoinStep_WaitAnnounce = 0,
    kJoinStep_FindBasic    = 1,
    kJoinStep_ReadIdentity = 2,
    kJoinStep_AskPrivate   = 3,
    kJoinStep_Bind         = 9,
    kJoinStep_Virtual      = 10,
    kJoinStep_Done         = 11,
};

// classify values.
constexpr uint16_t kClassifyUnknown  = 0xFFFF;
constexpr uint16_t kClassifyKnown    = 0;
constexpr uint16_t kClassifyVirtual  = 1;
constexpr uint16_t kClassifyPrivate  = 128;
constexpr int32_t  kJoiningCapacity  = 512;
constexpr int32_t  kJoiningPassMs    = 200;

// A fresh record with the initial values of the interview.
JoiningDevice kZSS_NewJoiningDevice(uint16_t short_addr, uint64_t ieee_addr, uint8_t endpoint);

// ---- the list ----

// Adds a fresh record. 0 also when a record with the same IEEE or short address exists
// (the new one is dropped); -201 IEEE address 0 or all ones, or a broadcast short
// address; -907 list full; -3.
int32_t kZSS_JoiningAdd(uint16_t short_addr, uint64_t ieee_addr, uint8_t endpoint);
// A copy of the record with that short address; -900 when none.
int32_t kZSS_JoiningFindByShort(uint16_t short_addr, JoiningDevice *out);
// Runs fn on the record of that short address with the list locked (fn must not wait
// for a device or call back into the list). -900 when none, else fn's result.
int32_t kZSS_JoiningWithRecord(uint16_t short_addr, const std::function<int32_t(JoiningDevice &)> &fn);
int32_t kZSS_JoiningCount();
// True while a joining record has this short address or (when not 0) this IEEE
// address: the device is being interviewed, or the window has just closed on it.
bool kZSS_JoiningHolds(uint16_t short_addr, uint64_t ieee_addr);
// Empties the list.
void kZSS_JoiningClear();

// ---- notifications and answers (routed by the dispatcher; payload as received) ----

int32_t kZSS_HandleJoinedNotify(std::string_view payload);
int32_t kZSS_HandleDevAnnounceNotify(std::string_view payload);
int32_t kZSS_HandleLeavedNotify(std::string_view payload);
int32_t kZSS_HandleActiveEpsAck(std::string_view payload);
int32_t kZSS_HandleSimpleDespAck(std::string_view payload);
int32_t kZSS_HandleNodeDespAck(std::string_view payload);
int32_t kZSS_HandleMatchDespAck(std::string_view payload);

// ---- the joining procedures (run by the standard support's loop) ----

// A frame a pass queued (or tried to): for tests and diagnosis.
struct ZssSentFrame
{
    uint32_t    msg_id;
    std::string frame;
    uint16_t    short_addr;
    int32_t     result; // the driver's answer to queueing it
};

// One pass over the list while the window is open. Appends what it sent to `sent`.
void kZSS_JoiningCheck(std::vector<ZssSentFrame> *sent = nullptr);
// One pass while the window is closed: a record identified from the product list is
// bound (when still due), reported (event 1) and removed; every other record is told
// to leave and removed once its leave request was queued (a refused request, or a
// full event queue, is tried again next pass).
void kZSS_JoiningRemoval(std::vector<ZssSentFrame> *sent = nullptr);

// ---- identification ----

// One attribute record of a joining device (`value` as on the wire: a string starts
// with its length byte). Basic 0x0005/0x0007 and IAS zone 0x0000 of read answers,
// private 0xFCC0/0x0001 of reports; others are ignored (0). -900 no such record. The
// attribute handlers (kZSS_HandleReadAttrAck, kZSS_HandleAttrReport) call it for each
// record they walk while a window is open.
int32_t kZSS_JoiningIdentify(uint16_t short_addr, uint16_t cluster, uint16_t attribute,
                             std::span<const uint8_t> value, bool from_report);
// Matches the record's model_id against the loaded "devices" array and fills
// product_id, eps, strPtype and device_type on a complete match only. 0; -302 not an
// array; -1 empty; otherwise the last object's error (-900 key missing, -904 or -906
// wrong type or different pid).
int32_t kZSS_ProductLookup(const cJSON *devices, JoiningDevice &record);
// The identity carried by a ModelIdentifier text: model id and versions. 0; -201 when
// the text does not fit the record or an encoded block is malformed.
struct ZssModelIdentity
{
    char     model_id[kModelIdSize] = {};
    uint16_t soft_ver     = 0x99;
    uint16_t hard_ver     = 0x10;
    bool     generic      = false; // a generic module: ask over the private cluster
};
int32_t kZSS_ParseModelIdentifier(std::span<const uint8_t> text, ZssModelIdentity &out);
// The private identification answer (the byte string with its length byte first).
struct ZssPrivateIdentity
{
    uint16_t opcode   = 0;
    uint16_t pid      = 0;
    uint16_t soft_ver = 0;
    uint16_t hard_ver = 0;
};
int32_t kZSS_ParsePrivateIdentity(std::span<const uint8_t> bytes, ZssPrivateIdentity &out);

// ---- operations for other modules ----

// A wall screen joins as a virtual device. 0; -904 with no window open, for an IEEE
// address a Zigbee device is joining with, or a short address another device (joining
// or listed) holds; -201 for addresses no device can have.
int32_t kZSS_VirtualJoin(uint16_t short_addr, uint64_t ieee_addr);
// The wall screen told its identity: the next joining pass reports it. 0; -900; -201;
// -904 when the record is a Zigbee device's.
int32_t kZSS_VirtualJoined(uint64_t ieee_addr, uint16_t soft_ver, uint32_t product_id, const cJSON *prop);
// Receives the IEEE address of a virtual device being interviewed (the virtual device
// link registers it; until then the handover is only logged).
void kZSS_SetVirtualDeviceHandover(void (*fn)(uint64_t ieee_addr));
// "<zvsper-dLeaveReq>": short address, IEEE address. With timeout_ms > 0 the answer's
// status must be 00 (else -304). 0, -201 for the all-ones IEEE address (it names no
// one device), or the driver's error.
int32_t kZSS_LeaveDevice(uint16_t short_addr, uint64_t ieee_addr, int32_t timeout_ms);
// "%d.%d.%d" of the three nibbles of a 12-bit version.
std::string kZSS_VersionText(uint16_t version);
// Whether the identity read also asks for PowerSource (the gateway's debug option).
void kZSS_SetReadPowerSource(bool on);

// Returns the module to its fresh state (list empty, settings and hooks cleared).
void kZSS_JoiningReset();
