// Attributes and cluster commands: see Attributes.hpp.
//
// Inbound:  frame -> bounded fields -> record walk -> batches (16 records each)
//           -> duplicate check (reports only) -> AttrUpdateHandler
//           -> joining record's slot 1 (device in the joining list) | event 4
// Outbound: request frame -> driver -> waiting: judge the answer, append the confirmed
//           records | deferred: PendingReply entries | fire-and-forget: nothing
#include "zigbee/Attributes.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/Clock.hpp"
#include "runtime/FieldReader.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "thingmodels/ThingModelTable.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbMsg.hpp"
#include "zigbee/Joining.hpp"
#include "zigbee/StandardSupport.hpp"

namespace {

constexpr size_t   kArrayBytesMax    = 192; // a byte array inside a 383-character payload
constexpr size_t   kReadFrameSize    = 256;
constexpr size_t   kCommandFrameSize = 1024;
constexpr uint8_t  kMaxSeqAhead      = 60;
constexpr uint16_t kClusterScenes    = 0x0005;
constexpr uint16_t kClusterIasZone   = 0x0500;
constexpr uint8_t  kCmdReadResponse  = 0x01;
constexpr uint8_t  kCmdReportAttrs   = 0x0A;
constexpr uint8_t  kCmdZoneStatus    = 0x00;
constexpr uint8_t  kCmdRecallScene   = 0x05;
constexpr uint8_t  kAlarmZoneStatus  = 100;
constexpr uint8_t  kSceneOther       = 255;
constexpr uint16_t kAttrNone         = 0xFFFF; // a confirmation that carries no attribute

struct SeenReport
{
    uint8_t  zcl_seq;
    uint16_t short_addr;
    uint64_t seen_ms;
};

struct AttributesState
{
    std::mutex             duplicate_mutex;
    std::deque<SeenReport> duplicates; // oldest first
};

AttributesState gAttr;

// ---- helpers ----

bool IsDeviceShort(uint16_t short_addr) { return short_addr < kBroadcastShortFirst; }

// The first two value bytes, for the logs (0 where absent).
uint8_t ValueByte(std::span<const uint8_t> value, size_t i) { return i < value.size() ? value[i] : 0; }

AttrRecord MakeRecord(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type)
{
    AttrRecord record{};
    record.ep           = ep;
    record.cluster_id   = cluster;
    record.attribute_id = attribute;
    record.type         = type;
    return record;
}

AttrRecord ValueRecord(uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type, uint64_t value)
{
    AttrRecord   record = MakeRecord(ep, cluster, attribute, type);
    const size_t size   = kZSS_AttrValueSize(type, {});
    for (size_t i = 0; i < size && i < 8; ++i)
        record.value[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    return record;
}

int32_t PushBatch(const AttrBatch &batch)
{
    AttrBatch copy   = batch;
    copy.entry_count = static_cast<uint8_t>(std::min<size_t>(batch.entry_count, kAttrBatchRecords));
    return Z3SS_PushEvent(kZssEvent_AttrUpdate, copy);
}

// The header every handler reads first, and the byte array of records.
struct RecordFrame
{
    uint16_t short_addr = 0;
    uint8_t  ep         = 0;
    uint16_t cluster    = 0;
    uint8_t  direction  = 0;
    uint16_t mfg_code   = 0;
    uint8_t  bytes[kArrayBytesMax];
    size_t   count = 0;
};

int32_t FormatError(const PayloadReader &reader)
{
    Z3LOG(9, "format err!!\r\n");
    return reader.error() != kZ3Ok ? reader.error() : kZ3ErrFieldsMissing;
}

// Walks a frame's records into as many batches as they need and, while a window is
// open, feeds each to the identification of the joining procedures. The walk's result
// (0 or -201); the identification's first error other than "not interviewed".
struct Collected
{
    std::vector<AttrBatch> batches;
    int32_t                walk     = 0;
    int32_t                identify = 0;
    size_t                 records  = 0;
};

Collected Collect(const RecordFrame &frame, ZssRecordForm form, bool identify)
{
    Collected out;
    AttrBatch header{};
    header.short_addr = frame.short_addr;
    header.direction  = frame.direction;
    header.mfg_code   = frame.mfg_code;
    const bool joining = identify && kZSS_IsJoining() != 0;

    out.walk = kZSS_WalkRecords(
        std::span<const uint8_t>(frame.bytes, frame.count), form, [&](const ZssWalkedRecord &r) {
            if (form == ZssRecordForm::kReport)
                Z3LOG(2, "ATTR[]: endpoint(%d), id(%04x), type(%02x), value(%02x%02x)\n", frame.ep, r.attribute_id,
                      r.type, ValueByte(r.value, 0), ValueByte(r.value, 1));
            else
                Z3LOG(2, "ShortAddr:(%04x), Cluster:(%04x), ATTR[]: id(%04x), status(%02x), type(%02x), "
                         "value(%02x%02x)\n",
                      frame.short_addr, frame.cluster, r.attribute_id, r.status, r.type, ValueByte(r.value, 0),
                      ValueByte(r.value, 1));
            if (r.status != 0)
                return; // nothing to record of an attribute the device refused
            if (joining)
            {
                int32_t ret = kZSS_JoiningIdentify(frame.short_addr, frame.cluster, r.attribute_id, r.value,
                                                   form == ZssRecordForm::kReport);
                if (ret != kZ3Ok && ret != kZ3ErrNotFound && out.identify == 0)
                    out.identify = ret;
            }
            if (r.value.size() > kAttrValueMax)
            {
                Z3LOG(8, "attribute(%04x) value of %zu bytes skipped\r\n", r.attribute_id, r.value.size());
                return;
            }
            if (out.batches.empty() || out.batches.back().entry_count == kAttrBatchRecords)
                out.batches.push_back(header);
            AttrBatch  &batch = out.batches.back();
            AttrRecord &entry = batch.entries[batch.entry_count++];
            entry             = MakeRecord(frame.ep, frame.cluster, r.attribute_id, r.type);
            std::copy(r.value.begin(), r.value.end(), entry.value);
            ++out.records;
        });
    if (out.walk != 0)
        Z3LOG(9, "attribute record of %04x runs past its data: refused\r\n", frame.short_addr);
    return out;
}

// Hands every batch on; the first failure is the result.
int32_t HandOn(const std::vector<AttrBatch> &batches)
{
    int32_t result = kZ3Ok;
    for (const AttrBatch &batch : batches)
    {
        int32_t ret = AttrUpdateHandler(batch);
        if (ret != kZ3Ok && result == kZ3Ok)
            result = ret;
    }
    return result;
}

int32_t FirstError(std::initializer_list<int32_t> results)
{
    for (int32_t r : results)
    {
        if (r != kZ3Ok)
            return r;
    }
    return kZ3Ok;
}

// ---- requests ----

enum class Mode
{
    kWait,
    kDeferred,
    kForget,
};

Mode ModeOf(int32_t wait_ms, bool async, const PendingReply *pending)
{
    if (async)
        return pending != nullptr && wait_ms > 0 ? Mode::kDeferred : Mode::kForget;
    return wait_ms > 0 ? Mode::kWait : Mode::kForget;
}

// The status an answer starts with: 0, -304 for another status, -906 when unreadable.
int32_t JudgeStatus(const char *answer)
{
    PayloadReader reader(answer);
    uint8_t       status = 0;
    if (!reader.U8(status))
    {
        Z3LOG(9, "format err!!\r\n");
        return kZ3ErrFieldsMissing;
    }
    if (status != 0)
    {
        Z3LOG(9, "cmd err(%02x)!!\r\n", status);
        return kZ3ErrStatus;
    }
    return kZ3Ok;
}

int32_t RoomFor(const PendingReply &pending, size_t entries)
{
    if (pending.entry_count + entries > kPendingReplyEntries)
    {
        Z3LOG(9, "pending reply of %04x is full(%d): request refused!!\r\n", pending.short_addr, kZ3ErrTableFull);
        return kZ3ErrTableFull;
    }
    return kZ3Ok;
}

// A command with the records it sets, in the request's mode.
int32_t RunCommand(uint16_t short_addr, uint8_t ep, uint16_t cluster, uint8_t command,
                   std::span<const uint8_t> payload, int32_t wait_ms, bool async, ZssConfirm confirm,
                   std::span<const AttrRecord> records)
{
    Mode mode = ModeOf(wait_ms, async, confirm.pending);
    if (!IsDeviceShort(short_addr))
        mode = Mode::kForget;
    if (mode == Mode::kDeferred)
    {
        if (int32_t room = RoomFor(*confirm.pending, records.size()); room != kZ3Ok)
            return room;
    }
    char    answer[kZcbDriAnswerSize] = {};
    uint8_t seq                       = kZcbNoSeq;
    int32_t ret = kZSS_ClusterCmd(short_addr, ep, cluster, command, payload, 0, mode == Mode::kForget ? nullptr : answer,
                                  &seq, mode == Mode::kForget ? 0 : wait_ms, mode == Mode::kDeferred);
    if (ret != kZ3Ok)
        return ret;
    if (mode == Mode::kWait && confirm.batch != nullptr)
    {
        for (const AttrRecord &r : records)
        {
            if (r.attribute_id != kAttrNone)
                kZ3IgnoreResult(kZSS_AttrAppend(*confirm.batch, r.ep, r.cluster_id, r.attribute_id, r.type,
                                                std::span<const uint8_t>(r.value)));
        }
    }
    if (mode == Mode::kDeferred)
    {
        for (const AttrRecord &r : records)
            kZ3IgnoreResult(kZSS_PendingAppend(*confirm.pending, wait_ms, seq, r)); // room checked above
    }
    return kZ3Ok;
}

} // namespace

// ---- data types and the walk ----

size_t kZSS_AttrValueSize(uint8_t type, std::span<const uint8_t> value)
{
    if (type >= 0x08 && type <= 0x0F)
        return type - 0x07u;
    if (type >= 0x18 && type <= 0x1F)
        return type - 0x17u;
    if (type >= 0x20 && type <= 0x27)
        return type - 0x1Fu;
    if (type >= 0x28 && type <= 0x2F)
        return type - 0x27u;
    switch (type)
    {
    case 0x10:
    case 0x30:
        return 1;
    case 0x31:
    case 0x38:
        return 2;
    case 0x39:
        return 4;
    case 0x3A:
        return 8;
    case 0x41:
    case 0x42:
        // The length byte and the bytes it counts, in 8 bits: 255 (invalid) gives 0.
        return value.empty() ? 0 : static_cast<uint8_t>(value[0] + 1);
    default:
        return 0;
    }
}

int32_t kZSS_ParseRecords(uint8_t ep, uint16_t cluster, std::span<const uint8_t> bytes, ZssRecordForm form,
                          AttrBatch &batch, bool keep_status)
{
    batch.entry_count = 0;
    bool    overflow  = false;
    int32_t walk      = kZSS_WalkRecords(bytes, form, [&](const ZssWalkedRecord &r) {
        if (form == ZssRecordForm::kReport)
            Z3LOG(2, "ATTR[]: endpoint(%d), id(%04x), type(%02x), value(%02x%02x)\n", ep, r.attribute_id, r.type,
                  ValueByte(r.value, 0), ValueByte(r.value, 1));
        else
            Z3LOG(2, "ATTR[]: id(%04x), status(%02x), type(%02x), value(%02x%02x)\n", r.attribute_id, r.status,
                  r.type, ValueByte(r.value, 0), ValueByte(r.value, 1));
        if ((r.status != 0 && !keep_status) || r.value.size() > kAttrValueMax)
            return;
        if (batch.entry_count == kAttrBatchRecords)
        {
            overflow = true;
            return;
        }
        AttrRecord &entry = batch.entries[batch.entry_count++];
        entry             = MakeRecord(ep, cluster, r.attribute_id, r.type);
        entry.status      = keep_status ? r.status : 0;
        std::copy(r.value.begin(), r.value.end(), entry.value);
    });
    if (walk != 0)
        return walk;
    if (overflow)
    {
        Z3LOG(9, "more than %zu attribute records: the rest refused!!\r\n", kAttrBatchRecords);
        return kZ3ErrTableFull;
    }
    return kZ3Ok;
}

// ---- handlers ----

int32_t kZSS_HandleAttrReport(std::string_view payload)
{
    PayloadReader reader(payload);
    RecordFrame   f;
    uint8_t       zcl_seq = 0;
    reader.U16(f.short_addr);
    reader.U8(f.ep);
    reader.U16(f.cluster);
    reader.U8(f.direction);
    reader.U16(f.mfg_code);
    reader.Bytes(f.bytes, sizeof f.bytes, f.count);
    reader.U8(zcl_seq);
    if (!reader.ok())
        return FormatError(reader);
    if (!IsDeviceShort(f.short_addr))
        return kZ3ErrInvalidArg;
    kZ3IgnoreResult(kZSS_TouchListed(f.short_addr)); // a device still being interviewed is not listed

    Collected c = Collect(f, ZssRecordForm::kReport, true);
    if (c.records == 0)
        return FirstError({c.walk, c.identify});
    if (kZSS_DuplicateReportCheck(f.short_addr, zcl_seq))
    {
        Z3LOG(1, "duplicate report of %04x (seq %d) dropped\r\n", f.short_addr, zcl_seq);
        return FirstError({c.walk, c.identify});
    }
    return FirstError({c.walk, c.identify, HandOn(c.batches)});
}

int32_t kZSS_HandleReadAttrAck(std::string_view payload)
{
    PayloadReader reader(payload);
    RecordFrame   f;
    reader.Skip(); // the answer's status: each record carries its own
    reader.U16(f.short_addr);
    reader.U8(f.ep);
    reader.U16(f.cluster);
    reader.U8(f.direction);
    reader.U16(f.mfg_code);
    reader.Bytes(f.bytes, sizeof f.bytes, f.count);
    if (!reader.ok())
        return FormatError(reader);
    if (!IsDeviceShort(f.short_addr))
        return kZ3ErrInvalidArg;
    kZ3IgnoreResult(kZSS_TouchListed(f.short_addr));
    Collected c = Collect(f, ZssRecordForm::kReadAnswer, true);
    return FirstError({c.walk, c.identify, HandOn(c.batches)});
}

int32_t kZSS_HandleClusterCmdNotify(std::string_view payload)
{
    PayloadReader reader(payload);
    RecordFrame   f;
    uint8_t       frame_type = 0, command = 0;
    reader.U16(f.short_addr);
    reader.U8(f.ep);
    reader.Skip();
    reader.U16(f.cluster);
    reader.U16(f.mfg_code);
    reader.U8(f.direction);
    reader.U8(frame_type);
    reader.U8(command);
    reader.Bytes(f.bytes, sizeof f.bytes, f.count);
    if (!reader.ok())
        return FormatError(reader);
    if (!IsDeviceShort(f.short_addr))
        return kZ3ErrInvalidArg;
    kZ3IgnoreResult(kZSS_TouchListed(f.short_addr));

    if (f.direction == 1 && frame_type == 0 && (command == kCmdReportAttrs || command == kCmdReadResponse))
    {
        Collected c = Collect(f, command == kCmdReportAttrs ? ZssRecordForm::kReport : ZssRecordForm::kReadAnswer,
                              false);
        return FirstError({c.walk, HandOn(c.batches)});
    }
    if (f.direction == 1 && frame_type == 1 && f.cluster == kClusterIasZone && command == kCmdZoneStatus)
    {
        if (f.count < 2)
            return kZ3ErrInvalidArg;
        DeviceEventRecord event;
        event.endpoint     = f.ep;
        event.short_addr   = f.short_addr;
        event.alarm_id     = kAlarmZoneStatus;
        event.alarm_status = static_cast<uint16_t>(f.bytes[0] | f.bytes[1] << 8);
        return Z3SS_PushEvent(kZssEvent_Alarm, event);
    }
    if (f.direction == 0 && frame_type == 1 && f.cluster == kClusterScenes && command == kCmdRecallScene)
    {
        if (f.count < 3)
            return kZ3ErrInvalidArg; // the group id and the scene id
        const uint8_t     scene = f.bytes[2];
        DeviceEventRecord event;
        event.short_addr = f.short_addr;
        event.endpoint   = scene >= 0xF1 && scene <= 0xF4 ? static_cast<uint8_t>(scene - 0xF0) : kSceneOther;
        return Z3SS_PushEvent(kZssEvent_SceneCall, event);
    }
    return kZ3Ok;
}

// ---- duplicate reports ----

bool kZSS_DuplicateReportCheck(uint16_t short_addr, uint8_t zcl_seq)
{
    const uint64_t              now = kClock_NowMs();
    std::lock_guard<std::mutex> lock(gAttr.duplicate_mutex);
    bool                        duplicate = false;
    for (size_t i = gAttr.duplicates.size(); i-- > 0;)
    {
        const SeenReport &seen = gAttr.duplicates[i];
        bool              drop = false;
        if (now - seen.seen_ms > kDuplicateWindowMs)
            drop = true;
        else if (seen.short_addr != short_addr)
            continue;
        else if (seen.zcl_seq >= zcl_seq && seen.zcl_seq - zcl_seq <= kMaxSeqAhead)
            duplicate = true;
        else
            drop = true;
        if (drop)
            gAttr.duplicates.erase(gAttr.duplicates.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (duplicate)
        return true;
    if (gAttr.duplicates.size() >= kDuplicateListSize)
        gAttr.duplicates.pop_front(); // the oldest; a full list never blocks a report
    gAttr.duplicates.push_back({zcl_seq, short_addr, now});
    return false;
}

void kZSS_DuplicateReportClear()
{
    std::lock_guard<std::mutex> lock(gAttr.duplicate_mutex);
    gAttr.duplicates.clear();
}

// ---- routing ----

int32_t AttrUpdateHandler(const AttrBatch &batch)
{
    const size_t count = std::min<size_t>(batch.entry_count, kAttrBatchRecords);
    if (count == 0)
        return kZ3Ok;
    if (batch.short_addr == 0)
        return kZSS_IsJoining() == 0 ? PushBatch(batch) : kZ3ErrInvalidArg;
    // A device in the joining list gets its values there, also once the window has
    // closed on it: as an event its unknown address would have it sent away.
    int32_t result = kZ3Ok;
    int32_t found  = kZSS_JoiningWithRecord(batch.short_addr, [&](JoiningDevice &device) {
        const TmAttrUpdateFn hook = kTM_LookupAttrUpdate(device.strPtype);
        for (size_t i = 0; i < count; ++i)
        {
            const AttrRecord &r = batch.entries[i];
            Z3LOG(3, "AttrUpdateHandler: short_addr(%04x), ep(%d), cluster_id(%04x)\r\n", batch.short_addr, r.ep,
                  r.cluster_id);
            if (hook == nullptr)
            {
                result = kZ3ErrNoHandler;
                continue;
            }
            Z3LOG(1, "zid = %15s, cluster_id = %04x, attribute_id = %04x, value = %02x%02x\r\n", device.strPtype,
                  r.cluster_id, r.attribute_id, r.value[0], r.value[1]);
            kZ3IgnoreResult(hook(&device, &r, nullptr)); // a joining device posts nothing
        }
        return kZ3Ok;
    });
    if (found == kZ3ErrNotFound)
        return PushBatch(batch);
    return result;
}

int32_t kZSS_AttrAppend(AttrBatch &batch, uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type,
                        std::span<const uint8_t> value)
{
    const size_t size = kZSS_AttrValueSize(type, value);
    if (size == 0 || size > value.size() || size > kAttrValueMax)
    {
        Z3LOG(9, "unsupport attribute type (%d)!!/n", type);
        return kZ3ErrInvalidArg;
    }
    if (batch.entry_count >= kAttrBatchRecords)
    {
        kZ3IgnoreResult(AttrUpdateHandler(batch)); // a full batch from the caller is handed on first
        batch.entry_count = 0;
    }
    AttrRecord &entry = batch.entries[batch.entry_count++];
    entry             = MakeRecord(ep, cluster, attribute, type);
    std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(size), entry.value);
    if (batch.entry_count == kAttrBatchRecords)
    {
        kZ3IgnoreResult(AttrUpdateHandler(batch)); // logged where it failed
        batch.entry_count = 0;
    }
    return kZ3Ok;
}

int32_t kZSS_AttrAppendValue(AttrBatch &batch, uint8_t ep, uint16_t cluster, uint16_t attribute, uint8_t type,
                             uint64_t value)
{
    if (type == 0x41 || type == 0x42)
        return kZ3ErrInvalidArg;
    const AttrRecord record = ValueRecord(ep, cluster, attribute, type, value);
    const size_t     size   = kZSS_AttrValueSize(type, {});
    return kZSS_AttrAppend(batch, ep, cluster, attribute, type, std::span<const uint8_t>(record.value, size));
}

AttrBatch kZSS_NewBatch(uint16_t short_addr)
{
    AttrBatch batch{};
    batch.short_addr = short_addr;
    batch.direction  = 1;
    batch.mfg_code   = kZorvaMfgCode;
    return batch;
}

int32_t kZSS_PendingAppend(PendingReply &pending, int32_t wait_ms, uint8_t seq, const AttrRecord &attr)
{
    if (int32_t room = RoomFor(pending, 1); room != kZ3Ok)
        return room;
    PendingReplyEntry &entry = pending.entries[pending.entry_count++];
    entry.wait_ms            = wait_ms;
    entry.seq                = seq;
    entry.attr               = attr;
    return kZ3Ok;
}

// ---- requests ----

int32_t kZSS_ReadAttrs(uint16_t short_addr, uint8_t ep, uint8_t direction, uint16_t cluster,
                       const uint16_t *attribute_ids, uint8_t count, AttrBatch *batch, int32_t wait_ms)
{
    if (attribute_ids == nullptr && count > 0)
        return kZ3ErrInvalidArg;
    ZcbFrameBuf buf(kReadFrameSize);
    uint8_t     seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dReadAttrReq, buf);
    kZZcbMsg_PutU16(buf, short_addr, true);
    kZZcbMsg_PutU8(buf, ep, true);
    kZZcbMsg_PutU16(buf, cluster, true);
    kZZcbMsg_PutU8(buf, direction, true);
    kZZcbMsg_PutU16(buf, 0, true);
    kZZcbMsg_PutU16Array(buf, attribute_ids, count, true);
    int32_t ret = kZZcbMsg_Finish(kZcbMsg_dReadAttrReq, buf, &seq);
    if (ret != kZ3Ok)
        return ret;
    const bool wait                      = batch != nullptr && wait_ms > 0;
    char       answer[kZcbDriAnswerSize] = {};
    ret = kZZcbDri_MsgSend(buf.c_str(), seq, wait ? answer : nullptr, wait_ms, false);
    if (ret != kZ3Ok)
    {
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
        return ret;
    }
    if (!wait)
        return kZ3Ok;

    PayloadReader reader(answer);
    RecordFrame   f;
    reader.Skip();
    reader.U16(f.short_addr);
    reader.Skip(2); // endpoint and cluster: the request's
    reader.U8(f.direction);
    reader.U16(f.mfg_code);
    reader.Bytes(f.bytes, sizeof f.bytes, f.count);
    if (!reader.ok())
        return FormatError(reader);
    if (f.short_addr != short_addr)
    {
        Z3LOG(9, "read answer about %04x for %04x!!\r\n", f.short_addr, short_addr);
        return kZ3ErrJson;
    }
    batch->short_addr = f.short_addr;
    batch->direction  = f.direction;
    batch->mfg_code   = f.mfg_code;
    return kZSS_ParseRecords(ep, cluster, std::span<const uint8_t>(f.bytes, f.count), ZssRecordForm::kReadAnswer,
                             *batch, true);
}

int32_t kZSS_WriteAttr(uint16_t short_addr, uint8_t ep, uint8_t /*direction*/, uint16_t cluster,
                       const ZssAttrValue &plan, int32_t wait_ms, bool async, ZssConfirm confirm)
{
    const size_t size = kZSS_AttrValueSize(plan.type, std::span<const uint8_t>(plan.value));
    Z3LOG(2, "Write ATTR[]: id(%04x), type(%02x), value(%02x%02x)\n", plan.attribute_id, plan.type, plan.value[0],
          plan.value[1]);
    if (size == 0 || size > kAttrValueMax)
        return kZ3ErrInvalidArg;
    const Mode mode = ModeOf(wait_ms, async, confirm.pending);
    if (mode == Mode::kDeferred)
    {
        if (int32_t room = RoomFor(*confirm.pending, 1); room != kZ3Ok)
            return room;
    }
    uint8_t record[3 + kAttrValueMax];
    record[0] = static_cast<uint8_t>(plan.attribute_id >> 8);
    record[1] = static_cast<uint8_t>(plan.attribute_id);
    record[2] = plan.type;
    memcpy(record + 3, plan.value, size);

    ZcbFrameBuf buf(kCommandFrameSize);
    uint8_t     seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dWriteAttrReq, buf);
    kZZcbMsg_PutU16(buf, short_addr, true);
    kZZcbMsg_PutU8(buf, ep, true);
    kZZcbMsg_PutU16(buf, cluster, true);
    kZZcbMsg_PutU8(buf, 1, true);
    kZZcbMsg_PutU16(buf, 0, true);
    kZZcbMsg_PutBytes(buf, record, static_cast<uint16_t>(3 + size), true);
    int32_t ret = kZZcbMsg_Finish(kZcbMsg_dWriteAttrReq, buf, &seq);
    if (ret != kZ3Ok)
        return ret;
    char answer[kZcbDriAnswerSize] = {};
    ret = kZZcbDri_MsgSend(buf.c_str(), seq, mode == Mode::kForget ? nullptr : answer,
                           mode == Mode::kForget ? 0 : wait_ms, mode == Mode::kDeferred);
    if (ret != kZ3Ok)
    {
        Z3LOG(9, "Global write err(%02x)!!\r\n", ret);
        return ret;
    }
    AttrRecord written = MakeRecord(ep, cluster, plan.attribute_id, plan.type);
    memcpy(written.value, plan.value, kAttrValueMax);
    if (mode == Mode::kDeferred)
        return kZSS_PendingAppend(*confirm.pending, wait_ms, seq, written);
    if (mode != Mode::kWait)
        return kZ3Ok;
    if (int32_t judged = JudgeStatus(answer); judged != kZ3Ok)
        return judged;
    PayloadReader reader(answer);
    uint16_t      answered_short = short_addr;
    uint8_t       direction      = 1;
    uint16_t      mfg_code       = kZorvaMfgCode;
    reader.Skip();
    reader.U16(answered_short);
    reader.Skip(2);
    reader.U8(direction);
    reader.U16(mfg_code); // an answer without these keeps the request's values
    if (answered_short != short_addr)
        return kZ3ErrJson;
    if (confirm.batch != nullptr)
    {
        confirm.batch->short_addr  = short_addr;
        confirm.batch->direction   = direction != 0 ? 1 : 0;
        confirm.batch->mfg_code    = mfg_code;
        confirm.batch->entries[0]  = written;
        confirm.batch->entry_count = 1;
    }
    return kZ3Ok;
}

int32_t kZSS_ClusterCmd(uint16_t short_addr, uint8_t ep, uint16_t cluster, uint8_t command,
                        std::span<const uint8_t> payload, uint8_t delivery, char *answer, uint8_t *seq,
                        int32_t wait_ms, bool async)
{
    if (payload.size() > kArrayBytesMax * 2)
        return kZ3ErrInvalidArg;
    ZcbFrameBuf buf(kCommandFrameSize);
    uint8_t     drawn = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dClusterCmdReq, buf);
    kZZcbMsg_PutU16(buf, short_addr, true);
    kZZcbMsg_PutU8(buf, ep, true);
    kZZcbMsg_PutU16(buf, cluster, true);
    kZZcbMsg_PutU16(buf, 0, true);
    kZZcbMsg_PutU8(buf, 0, true);
    kZZcbMsg_PutU8(buf, 1, true);
    kZZcbMsg_PutU8(buf, command, true);
    kZZcbMsg_PutBytes(buf, payload.data(), static_cast<uint16_t>(payload.size()), true);
    kZZcbMsg_PutU8(buf, delivery, true);
    int32_t ret = kZZcbMsg_Finish(kZcbMsg_dClusterCmdReq, buf, &drawn);
    if (ret != kZ3Ok)
        return ret;
    if (seq != nullptr)
        *seq = drawn;
    // A broadcast is answered by nobody in particular: it is queued and never waited for.
    const bool waits = IsDeviceShort(short_addr) && answer != nullptr && wait_ms > 0;
    ret              = kZZcbDri_MsgSend(buf.c_str(), drawn, waits ? answer : nullptr, wait_ms, waits && async);
    if (ret != kZ3Ok)
    {
        Z3LOG(9, "send message err(%d)!!\r\n", ret);
        return ret;
    }
    if (!waits || async)
        return kZ3Ok;
    return JudgeStatus(answer);
}

int32_t kZSS_OnOff(uint16_t short_addr, uint8_t ep, uint8_t command, int32_t wait_ms, bool async, ZssConfirm confirm)
{
    const AttrRecord records[] = {ValueRecord(ep, kClusterOnOff, 0x0000, kZclBoolean, command != 0 ? 1 : 0)};
    return RunCommand(short_addr, ep, kClusterOnOff, command, {}, wait_ms, async, confirm, records);
}

int32_t kZSS_WindowCovering(uint16_t short_addr, uint8_t ep, uint8_t command, std::span<const uint8_t> payload,
                            int32_t wait_ms, bool async, ZssConfirm confirm)
{
    std::vector<AttrRecord> records;
    switch (command)
    {
    case 0x00:
    case 0x01:
    case 0x02:
        records.push_back(ValueRecord(ep, kClusterOnOff, 0x0000, kZclBoolean, command == 0x00 ? 1 : command == 0x01 ? 0 : 2));
        break;
    case 0x05:
        if (payload.empty())
            return kZ3ErrInvalidArg;
        records.push_back(ValueRecord(ep, kClusterCovering, 0x0008, kZclUint8, payload[0]));
        break;
    default:
        // The reply still waits for the device to take the command.
        records.push_back(MakeRecord(ep, kClusterCovering, kAttrNone, 0));
        break;
    }
    return RunCommand(short_addr, ep, kClusterCovering, command, payload, wait_ms, async, confirm, records);
}

int32_t kZSS_MoveToLevel(uint16_t short_addr, uint8_t ep, uint8_t level, int32_t wait_ms, bool async,
                         ZssConfirm confirm)
{
    const uint8_t    payload[] = {level, 0xFF, 0xFF, 0x00, 0x00};
    const AttrRecord records[] = {ValueRecord(ep, kClusterLevel, 0x0000, kZclUint8, level)};
    return RunCommand(short_addr, ep, kClusterLevel, 0x00, payload, wait_ms, async, confirm, records);
}

int32_t kZSS_ColorCtrl(uint16_t short_addr, uint8_t ep, uint8_t command, std::span<const uint8_t> payload,
                       int32_t wait_ms, bool async, ZssConfirm confirm)
{
    std::vector<AttrRecord> records;
    if (command == 0x06)
    {
        if (payload.size() < 2)
            return kZ3ErrInvalidArg;
        records.push_back(ValueRecord(ep, kClusterColor, 0x0000, kZclUint8, payload[0]));
        records.push_back(ValueRecord(ep, kClusterColor, 0x0001, kZclUint8, payload[1]));
    }
    else if (command == 0x0A)
    {
        if (payload.size() < 2)
            return kZ3ErrInvalidArg;
        records.push_back(
            ValueRecord(ep, kClusterColor, 0x0007, kZclUint16, static_cast<uint16_t>(payload[0] | payload[1] << 8)));
    }
    return RunCommand(short_addr, ep, kClusterColor, command, payload, wait_ms, async, confirm, records);
}

void kZSS_StartWarningPayload(uint8_t mode, uint8_t strobe, uint8_t level, uint16_t duration_s, uint8_t out[5])
{
    const uint16_t duration = duration_s == 0xFFFF ? 180 : duration_s;
    out[0] = static_cast<uint8_t>((mode < 7 ? mode * 16 : 0x20) | (strobe < 2 ? strobe * 4 : 4) | (level < 4 ? level : 3));
    out[1] = static_cast<uint8_t>(duration);
    out[2] = static_cast<uint8_t>(duration >> 8);
    out[3] = 0;
    out[4] = 0;
}

int32_t kZSS_StartWarning(uint16_t short_addr, uint8_t ep, uint8_t mode, uint8_t strobe, uint8_t level,
                          uint16_t duration_s, int32_t wait_ms, bool async)
{
    uint8_t payload[5];
    kZSS_StartWarningPayload(mode, strobe, level, duration_s, payload);
    return RunCommand(short_addr, ep, kClusterIasWd, 0x00, payload, async ? 0 : wait_ms, false, {}, {});
}

void kZSS_AttributesReset() { kZSS_DuplicateReportClear(); }
