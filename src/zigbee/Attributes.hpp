// Attributes and cluster commands: everything the gateway learns about a device's
// state arrives as ZCL attribute values, and most of what it asks of a device is a
// cluster command. This module turns the first into attribute batches and routes
// them (to the joining procedure while a device is interviewed, otherwise to the
// device manager as service event 4), and offers the thing models the requests they
// act with.
//
// Incoming frames (routed here by the standard support's dispatcher):
//   "<zvsper-uAttrReport>"        short:ep:cluster:direction:mfg:records:zcl_seq
//   "<zvsper-uReadAttrAck>"       status:short:ep:cluster:direction:mfg:records
//   "<zvsper-uClusterCmdNotify>"  short:ep:-:cluster:mfg:direction:frame_type:cmd:payload
// Records inside the byte array, attribute id most significant byte first:
//   report form       id(2) type(1) value(n)
//   read-answer form  id(2) status(1) type(1) value(n)   (a non-zero status carries
//                                                         no type and no value)
// Every byte a device sends is read through a bounded reader: a record whose value
// runs past the data is refused without reading past it, an unsupported data type
// ends the walk (the records before it are kept), and a frame with more than 16
// records fills as many batches as it needs instead of writing past one.
//
// Requests come in three modes, chosen by (wait_ms, async, where the answer goes):
//   waiting          wait_ms > 0, not async: the caller waits for the coprocessor's
//                    answer; a confirmed value is appended to the caller's batch;
//   deferred         async with a PendingReply: the expected confirmation is appended
//                    to the reply, which the message driver completes when the answer
//                    comes (its value then comes back through AttrUpdateHandler);
//   fire-and-forget  everything else (wait 0, or async without a PendingReply): queued,
//                    nothing recorded.
// A PendingReply holds 32 expected confirmations: a request that would need more is
// refused (-907) before anything is sent.
//
// Results: 0; -2 no answer in time; -3; -201 bad argument or a frame that does not fit;
// -302 an answer about another device; -304 the answer's status is not 0; -906 answer
// fields missing; -907 no room in the PendingReply; or the driver's queueing error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "zcb/ZcbTypes.hpp"
#include "runtime/Result.hpp"

constexpr uint8_t  kZclBoolean      = 0x10;
constexpr uint8_t  kZclUint8        = 0x20;
constexpr uint8_t  kZclUint16       = 0x21;
constexpr uint8_t  kZclUint48       = 0x25;
constexpr uint8_t  kZclInt16        = 0x29;
constexpr uint8_t  kZclEnum8        = 0x30;
constexpr uint16_t kClusterOnOff    = 0x0006;
constexpr uint16_t kClusterLevel    = 0x0008;
constexpr uint16_t kClusterCovering = 0x0102;
constexpr uint16_t kClusterColor    = 0x0300;
constexpr uint16_t kClusterIasWd    = 0x0502;
constexpr uint16_t kBroadcastShortFirst = 0xFFF8; // 0xFFF8..0xFFFF: broadcast, never a device
constexpr size_t   kAttrBatchRecords    = 16;
constexpr size_t   kAttrValueMax        = 64;
constexpr size_t   kDuplicateListSize   = 256;
constexpr uint64_t kDuplicateWindowMs   = 6000;

// ---- data types and the record walk ----

// Bytes of a value of ZCL data type `type` whose bytes start at `value`: 1 to 8 for the
// fixed-size types of the table, length byte + 1 for octet and character strings (a
// length byte of 255, or no length byte, gives 0), 0 for an unsupported type.
size_t kZSS_AttrValueSize(uint8_t type, std::span<const uint8_t> value);

enum class ZssRecordForm : uint8_t
{
    kReport,     // id, type, value
    kReadAnswer, // id, status, type, value
};

// One record as walked, with its whole value (which may be longer than an AttrRecord
// holds: a string the identification reads, for example).
struct ZssWalkedRecord
{
    uint16_t                 attribute_id = 0;
    uint8_t                  status       = 0;
    uint8_t                  type         = 0;
    std::span<const uint8_t> value;
};

// Walks the records of `bytes` (the byte array without its count) and hands each whole
// record to `visit`. 0 when the walk ended normally (data used up, or an unsupported
// type), -201 when a record ran past the data (the records before it were visited).
template <typename Visit> int32_t kZSS_WalkRecords(std::span<const uint8_t> bytes, ZssRecordForm form, Visit &&visit);

// The named walk: empties `batch` (its header is left alone) and fills it with the
// records of `bytes` for endpoint `ep` and `cluster`, logging each. Read-answer
// records keep their status when `keep_status`, otherwise records with a non-zero
// status are skipped. A value longer than 64 bytes is skipped. 0; -201 a record ran past
// the data; -907 more than 16 records (the first 16 are kept).
int32_t kZSS_ParseRecords(uint8_t ep, uint16_t cluster, std::span<const uint8_t> bytes, ZssRecordForm form,
                          AttrBatch &batch, bool keep_status = false);

// ---- handlers of the incoming frames (payload as received) ----

int32_t kZSS_HandleAttrReport(std::string_view payload);
int32_t kZSS_HandleReadAttrAck(std::string_view payload);
int32_t kZSS_HandleClusterCmdNotify(std::string_view payload);

// ---- duplicate reports ----

// Checks a report (device, ZCL transaction sequence number) against the reports of the
// last 6 s and remembers it. True when it repeats one: the same device with a number
// equal to, or up to 60 below, one seen (8-bit values, no wrap-around).
bool kZSS_DuplicateReportCheck(uint16_t short_addr, uint8_t zcl_seq);
// Empties the duplicate-report list.
void kZSS_DuplicateReportClear();

// ---- routing ----

// Routes a batch: each record of a device in the joining list goes to slot 1 of its
// product type's thing model (under the joining list's lock), also when the window has
// just closed on it; any other batch becomes service event 4. An empty batch is
// dropped. 0; -908 a joining device's product type has no handler; -201 short address 0
// while a window is open; or the event queue's refusal.
int32_t AttrUpdateHandler(const AttrBatch &batch);

// Appends one record, its value taken from `value` (most significant byte first) by
// the type's size; when this fills the batch it is handed to AttrUpdateHandler and
// emptied. 0; -201 an unsupported type or too few value bytes (nothing appended).
int32_t kZSS_AttrAppend(AttrBatch &batch, uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type,
                        std::span<const uint8_t> value);
// The same with a number, written most significant byte first in the type's size
// (fixed-size types of up to 8 bytes only).
int32_t kZSS_AttrAppendValue(AttrBatch &batch, uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type,
                             uint64_t value);
// A batch the gateway builds itself for a device: direction 1, kZorvaMfgCode, empty.
AttrBatch kZSS_NewBatch(uint16_t short_addr);
// Appends an expected confirmation to a PendingReply: 0, or -907 when it is full.
int32_t kZSS_PendingAppend(PendingReply &pending, int32_t wait_ms, uint8_t seq, const AttrRecord &attr);

// ---- requests ----

// Where the value a command sets is recorded (see the modes above).
struct ZssConfirm
{
    AttrBatch    *batch   = nullptr; // waiting: confirmed records appended (handed on when full)
    PendingReply *pending = nullptr; // deferred: expected confirmations appended
};

// "<zvsper-dReadAttrReq>" for up to 40 attribute ids. With a batch and wait_ms > 0 the
// answer's records are put into the batch, each with its status (the answer's own
// status field is not judged: the caller looks at its records).
int32_t kZSS_ReadAttrs(uint16_t short_addr, uint8_t ep, uint8_t direction, uint16_t cluster,
                       const uint16_t *attribute_ids, uint8_t count, AttrBatch *batch, int32_t wait_ms);

// The attribute a write sets.
struct ZssAttrValue
{
    uint16_t attribute_id = 0;
    uint8_t  type         = 0;
    uint8_t  value[kAttrValueMax] = {}; // most significant byte first; strings start with their length
};
// "<zvsper-dWriteAttrReq>". Waiting: on success the caller's batch holds the one record
// written (entry_count 1). Deferred: one expected confirmation.
int32_t kZSS_WriteAttr(uint16_t short_addr, uint8_t ep, uint8_t direction, uint16_t cluster, const ZssAttrValue &plan,
                       int32_t wait_ms, bool async, ZssConfirm confirm);

// "<zvsper-dClusterCmdReq>" (delivery 0 unicast, 1 broadcast, 2 group). `seq` (may be
// null) receives the request's sequence number. With an answer buffer (384
// characters) and wait_ms > 0, waits and judges the answer's status; async only
// registers the answer for a PendingReply entry. A broadcast short address never waits.
int32_t kZSS_ClusterCmd(uint16_t short_addr, uint8_t ep, uint16_t cluster, uint8_t command,
                        std::span<const uint8_t> payload, uint8_t delivery, char *answer, uint8_t *seq,
                        int32_t wait_ms, bool async);

// On/Off: 0 off, 1 on, 2 toggle. Records 0x0006/0x0000 boolean = (command != 0).
int32_t kZSS_OnOff(uint16_t short_addr, uint8_t ep, uint8_t command, int32_t wait_ms, bool async, ZssConfirm confirm);
// Window Covering: 0x00 up (OnOff 1), 0x01 down (OnOff 0), 0x02 stop (OnOff 2), 0x05 go
// to lift percentage (0x0102/0x0008 uint8 = payload[0]); other commands record nothing
// when waiting and an entry without attribute (0x0102/0xFFFF) when deferred.
int32_t kZSS_WindowCovering(uint16_t short_addr, uint8_t ep, uint8_t command, std::span<const uint8_t> payload,
                            int32_t wait_ms, bool async, ZssConfirm confirm);
// Move to Level {level, 0xFF, 0xFF, 0, 0}. Records 0x0008/0x0000 uint8 = level.
int32_t kZSS_MoveToLevel(uint16_t short_addr, uint8_t ep, uint8_t level, int32_t wait_ms, bool async,
                         ZssConfirm confirm);
// Color Control: 0x06 (hue, saturation, ...) records hue and saturation; 0x0A (mireds,
// least significant byte first, ...) records 0x0300/0x0007 uint16. Other commands
// record nothing.
int32_t kZSS_ColorCtrl(uint16_t short_addr, uint8_t ep, uint8_t command, std::span<const uint8_t> payload,
                       int32_t wait_ms, bool async, ZssConfirm confirm);
// IAS WD Start Warning. Only a waiting call judges the answer; nothing is recorded.
int32_t kZSS_StartWarning(uint16_t short_addr, uint8_t ep, uint8_t mode, uint8_t strobe, uint8_t level,
                          uint16_t duration_s, int32_t wait_ms, bool async);
// The five payload bytes of Start Warning.
void kZSS_StartWarningPayload(uint8_t mode, uint8_t strobe, uint8_t level, uint16_t duration_s, uint8_t out[5]);

// Returns the module to its fresh state (duplicate list empty).
void kZSS_AttributesReset();

// ---- template definition ----

template <typename Visit> int32_t kZSS_WalkRecords(std::span<const uint8_t> bytes, ZssRecordForm form, Visit &&visit)
{
    const bool   read_form = form == ZssRecordForm::kReadAnswer;
    const size_t smallest  = read_form ? 3 : 4; // a refused read record, a report of one value byte
    size_t       pos       = 0;
    while (bytes.size() - pos >= smallest)
    {
        ZssWalkedRecord record;
        record.attribute_id = static_cast<uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
        size_t at           = pos + 2;
        if (read_form)
        {
            record.status = bytes[at++];
            if (record.status != 0)
            {
                visit(record); // an attribute the device refused: no type, no value
                pos = at;
                continue;
            }
        }
        if (at >= bytes.size())
            return kZ3ErrInvalidArg;
        record.type = bytes[at++];
        const size_t size = kZSS_AttrValueSize(record.type, bytes.subspan(at));
        if (size == 0)
            return kZ3Ok;
        if (size > bytes.size() - at)
            return kZ3ErrInvalidArg;
        record.value = bytes.subspan(at, size);
        visit(record);
        pos = at + size;
    }
    return kZ3Ok;
}
