// Message driver: see MsgDriver.hpp.
#include "zcb/MsgDriver.hpp"
#include "runtime/Result.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <string>
#include <vector>

#include "runtime/Clock.hpp"
#include "runtime/FieldReader.hpp"
#include "runtime/ItemContainer.hpp"
#include "runtime/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/Worker.hpp"
#include "zcb/ZcbAdapter.hpp"

namespace {

constexpr int32_t  kPendingCapacity  = 128;
constexpr int32_t  kIncomingCapacity = 2048;
constexpr int32_t  kReplyCapacity    = 128;
constexpr int32_t  kSendTries        = 3;
constexpr size_t   kBurstBuffer      = 4112;
constexpr size_t   kBurstLimit       = 4095;
constexpr int      kPollsBeforeData  = 25;
constexpr int      kPollsAfterData   = 3;
constexpr int32_t  kSlotWaitStepMs   = 20;
constexpr uint32_t kStopBoundMs      = 1000; // 100 checks of 10 ms
// A pending reply's source, numbered as the thing message's.
constexpr int32_t  kReplyToDebugger  = 1;
constexpr int32_t  kReplyToBoth      = 2;

constexpr std::array<std::string_view, 8> kCoprocessorMarkers = {
    "Serial port error", "No such command", "Wrong number of args", "Arg out of range",
    "Arg syntax error",  "Too long",        "Bad arg type",         "zvsper-bootloader-entry",
};

enum AckState : uint8_t
{
    kAckIdle   = 0,
    kAckSent   = 1,
    kAckDone   = 2,
    kAckFailed = 3, // the write failed; counts as an attempt like an unacknowledged one
};

enum SlotState : uint8_t
{
    kSlotIdle     = 0,
    kSlotWaiting  = 1,
    kSlotAnswered = 2,
    kSlotFailed   = 3, // the request ran out of writes
};

// One answer slot. Written under the slot mutex; `state` is also read without it.
struct Slot
{
    std::atomic<uint8_t> state{kSlotIdle};
    uint32_t             expect      = kZcbMsg_Invalid; // the answer it takes; Invalid: any answer
    bool                 async       = false;
    uint64_t             deadline_ms = 0;       // async: when it frees itself
    char                *answer      = nullptr; // a waiting caller's buffer
    char                 stored[kZcbDriAnswerSize] = {}; // async: the answer, for its reply entry
    int32_t              failure = 0;                    // given up: the waiter's result
};

// A pending reply owned by the list: the record, its own copy of the document, and the
// clock time each entry stops waiting.
struct ReplyItem
{
    PendingReply                                record{};
    JsonPtr                                     doc;
    std::array<uint64_t, kPendingReplyEntries> deadline{};
};

// A frame that ran out of writes, reported after the pending list is unlocked.
struct GivenUp
{
    uint8_t seq;
    int32_t writes;
    bool    write_failed;
};

// The monitor's burst under construction.
struct Burst
{
    bool   gathering  = false;
    bool   failed     = false;
    size_t gathered   = 0;
    size_t carried    = 0; // bytes of an unfinished frame kept from a burst cut at the limit
    int    polls_left = 0;
    char   text[kBurstBuffer];
};

enum WorkerIndex
{
    kWorkerAccess = 0,
    kWorkerRetrieve,
    kWorkerMonitor,
    kWorkerSender,
    kWorkerCount,
};

struct DriverState
{
    std::array<std::atomic<uint8_t>, 256> ack{};

    std::mutex              slot_mutex;
    std::condition_variable slot_cv;
    std::array<Slot, 256>   slots{};

    ItemContainer<ZcbOutFrame>    pending{kPendingCapacity};
    ItemContainer<ZcbIncomingMsg> incoming{kIncomingCapacity};
    ItemContainer<ReplyItem>      replies{kReplyCapacity};

    // Owned by the sender's tick (and its next_due, on the same thread): the frames
    // picked by one scan, and the moment (µs of clock time) the line has carried every
    // byte written so far.
    std::vector<ZcbOutFrame> picked;
    uint64_t                 line_free_us = 0;
    std::atomic<int32_t>     line_rate{-1}; // bytes/s; negative: the adapter's
    // Owned by the monitor's tick.
    Burst    burst;
    uint64_t read_paused_until = 0;

    std::atomic<uint64_t> probe_due{0};

    std::array<WorkerRunner, kWorkerCount> workers;

    std::atomic<ZcbConsumerFn>      consumer{nullptr};
    std::atomic<DriverReplySendFn>  reply_sender{nullptr};
    std::atomic<DriverReplySendFn>  debug_reply_sender{nullptr};
    std::atomic<DriverAttrUpdateFn> attr_update{nullptr};
    std::atomic<DriverUploadFn>     upload{nullptr};
    std::atomic<int32_t>            tts_mode{0};
    std::atomic<bool>               idle_blocking{true};
};

DriverState gDri;

WorkerRunner &Worker(WorkerIndex index) { return gDri.workers[index]; }

int32_t CheckFrame(const char *frame)
{
    if (frame == nullptr)
        return -200;
    if (strnlen(frame, kZcbMaxFrame + 1) > kZcbMaxFrame)
    {
        Z3LOG(9, "push msg to send err(%d)!!\r\n", -201);
        return -201;
    }
    return 0;
}

ZcbOutFrame MakeRecord(const char *frame, uint8_t seq, int32_t tries)
{
    ZcbOutFrame record{};
    snprintf(record.frame, sizeof(record.frame), "%s", frame);
    record.seq           = seq;
    record.tries         = tries;
    record.retry_wait_ms = kZcbDriRetryWaitMs;
    record.retry_at_ms   = 0;
    record.length        = 0;
    return record;
}

// The frame as the log shows it: its secret characters replaced by '*'.
std::string Shown(const ZcbOutFrame &record)
{
    std::string text(record.frame);
    if (record.mask_len > 0 && record.mask_at < text.size())
        text.replace(record.mask_at, std::min<size_t>(record.mask_len, text.size() - record.mask_at),
                     std::min<size_t>(record.mask_len, text.size() - record.mask_at), '*');
    return text;
}

// Queues a record at the head or the tail of the pending list and wakes the sender.
int32_t Enqueue(const ZcbOutFrame &record, bool at_head)
{
    int32_t ret = gDri.pending.insert(at_head ? 0 : -1, record);
    if (ret != 0)
    {
        Z3LOG(9, "push msg to send err(%d)!!\r\n", ret);
        return ret;
    }
    Worker(kWorkerSender).Wake();
    return 0;
}

// ---- answer slots (slot mutex held by the caller) ----

void FreeSlotLocked(Slot &slot)
{
    slot.state.store(kSlotIdle);
    slot.async       = false;
    slot.answer      = nullptr;
    slot.deadline_ms = 0;
    slot.failure     = 0;
    slot.expect      = kZcbMsg_Invalid;
}

// True when the slot's request is settled (answered or given up).
bool SlotSettled(uint8_t seq)
{
    uint8_t state = gDri.slots[seq].state.load();
    return state == kSlotAnswered || state == kSlotFailed;
}

// The request of `seq` ran out of writes: its waiter learns it now.
void FailSlot(uint8_t seq, int32_t failure)
{
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(gDri.slot_mutex);
        Slot                       &slot = gDri.slots[seq];
        if (slot.state.load() == kSlotWaiting)
        {
            slot.failure = failure;
            slot.state.store(kSlotFailed);
            failed = true;
        }
    }
    if (failed)
    {
        gDri.slot_cv.notify_all();
        Worker(kWorkerAccess).Wake();
    }
}

// ---- sender ----

bool Tracked(const ZcbOutFrame &record) { return record.seq != kZcbNoSeq; }

size_t LengthOf(const ZcbOutFrame &record)
{
    return record.length > 0 ? static_cast<size_t>(record.length) : strnlen(record.frame, sizeof record.frame);
}

uint32_t LineRate()
{
    int32_t rate = gDri.line_rate.load();
    return rate >= 0 ? static_cast<uint32_t>(rate) : kZZcbA_Uart_LineRate();
}

// What one scan may still write: the line's free moment as the frames picked so far
// leave it busy.
struct LineBudget
{
    uint64_t now_us;
    uint64_t free_us;
    uint32_t rate;

    bool Allows() const { return rate == 0 || free_us <= now_us; }
    void Take(size_t bytes)
    {
        if (rate != 0)
            free_us = std::max(free_us, now_us) + bytes * 1000000u / rate;
    }
};

// The selection rule for one pending record (pending list locked). A frame without
// sequence number is never tracked: a stray "uLinkAck" with ff must not count as its
// delivery.
int32_t SelectRecord(ZcbOutFrame &record, uint64_t now, LineBudget &line, std::vector<GivenUp> &given_up)
{
    const bool tracked = Tracked(record);
    uint8_t    ack     = tracked ? gDri.ack[record.seq].load() : uint8_t{kAckIdle};
    auto       set_ack = [&](uint8_t value) {
        if (tracked)
            gDri.ack[record.seq].store(value);
    };

    if (ack == kAckDone)
    {
        set_ack(kAckIdle);
        return kVisitRemove; // delivered
    }
    if (ack == kAckIdle)
    {
        if (record.tries < 1)
            return kVisitRemove; // nothing left to write (never queued so)
        if (!line.Allows())
            return kVisitContinue; // its turn comes when the line is free
        line.Take(LengthOf(record));
        gDri.picked.push_back(record);
        return tracked ? kVisitContinue : kVisitRemove;
    }
    // Written (or the write failed): wait for the link acknowledgement.
    if (record.retry_at_ms == 0)
    {
        record.retry_at_ms = now + static_cast<uint64_t>(record.retry_wait_ms);
        return kVisitContinue;
    }
    if (now < record.retry_at_ms)
        return kVisitContinue;
    // The wait ran out: one write less.
    --record.tries;
    record.retry_at_ms = 0;
    set_ack(kAckIdle);
    if (record.tries >= 1)
        return kVisitContinue;
    given_up.push_back({record.seq, kSendTries, ack == kAckFailed});
    return kVisitRemove;
}

void QueueLinkProbe()
{
    ZcbFrameBuf buf(128);
    uint8_t     seq = kZcbNoSeq;
    kZZcbMsg_Begin(kZcbMsg_dLocalInfoV2Req, buf);
    if (kZZcbMsg_Finish(kZcbMsg_dLocalInfoV2Req, buf, &seq) != 0)
        return;
    Z3LOG(4, "---> z3gw loop heart\n");
    gDri.ack[seq].store(kAckIdle);
    (void)Enqueue(MakeRecord(buf.c_str(), seq, 1), false); // refusal logged there
}

void ReportGivenUp(const std::vector<GivenUp> &given_up)
{
    for (const GivenUp &g : given_up)
    {
        if (g.write_failed)
            Z3LOG(9, "msg(%02x) dropped: it could not be written!!\r\n", g.seq);
        else
            Z3LOG(8, "msg(%02x) dropped: no link acknowledgement!!\r\n", g.seq);
        FailSlot(g.seq, g.write_failed ? -999 : -2);
    }
}

void WritePicked(const ZcbOutFrame &frame)
{
    const size_t length = LengthOf(frame);
    Z3LOG(2, "Z3MSG_SEND[%d]: %s\n", static_cast<int>(length), Shown(frame).c_str());
    // Marked written before the write: the link acknowledgement may arrive on the
    // monitor's thread before this one runs again, and must not be overwritten (the
    // frame would be written again after its acknowledgement wait).
    if (Tracked(frame))
        gDri.ack[frame.seq].store(kAckSent);
    int32_t ret = kZZcbA_Uart_Write(reinterpret_cast<const uint8_t *>(frame.frame), length);
    if (ret != 0)
    {
        Z3LOG(9, "msg(%02x) send err(%d)!!\r\n", frame.seq, ret);
        Z3LOG(9, "Z3 msg sent err!!\n");
        if (Tracked(frame))
            gDri.ack[frame.seq].store(kAckFailed);
    }
}

// One scan: every frame whose turn it is is picked under the list lock and written
// after it is released, in scan order.
void SentTick()
{
    const uint64_t       now = kClock_NowMs();
    std::vector<GivenUp> given_up;
    LineBudget           line{now * 1000u, gDri.line_free_us, LineRate()};
    gDri.picked.clear();
    gDri.pending.visit([&](ZcbOutFrame &record) { return SelectRecord(record, now, line, given_up); }, true);
    ReportGivenUp(given_up);
    gDri.line_free_us = line.free_us;

    if (now >= gDri.probe_due.load())
    {
        gDri.probe_due.store(now + kZcbDriProbeSilenceMs);
        QueueLinkProbe();
    }

    for (const ZcbOutFrame &frame : gDri.picked)
        WritePicked(frame);
    gDri.picked.clear();
}

// The sender's next tick: now while a frame waits for its turn and the line is free, a
// delivered frame waits for removal or a written one for its wait to start; otherwise
// the earliest of the line turning free, an acknowledgement wait running out and the probe.
uint64_t SentNextDue()
{
    if (!gDri.idle_blocking.load())
        return 0;
    const uint64_t line_due = (gDri.line_free_us + 999u) / 1000u;
    uint64_t       due      = gDri.probe_due.load();
    gDri.pending.visit([&](ZcbOutFrame &record) {
        uint8_t ack = Tracked(record) ? gDri.ack[record.seq].load() : uint8_t{kAckIdle};
        if (ack == kAckDone || (ack != kAckIdle && record.retry_at_ms == 0))
            due = 0;
        else if (ack == kAckIdle)
            due = std::min(due, line_due);
        else
            due = std::min(due, record.retry_at_ms);
        return due == 0 ? kVisitStop : kVisitContinue;
    });
    return due;
}

// ---- monitor (reader) ----

bool HasCoprocessorMarker(std::string_view text)
{
    for (std::string_view marker : kCoprocessorMarkers)
    {
        if (text.find(marker) != std::string_view::npos)
            return true;
    }
    return false;
}

// True when the text ends with a whole frame (its "}"), line ends aside: nothing more
// of it can follow, so the burst need not wait for quiet on the line.
bool EndsWithFrame(std::string_view text)
{
    size_t end = text.find_last_not_of(" \t\r\n");
    return end != std::string_view::npos && text[end] == '}';
}

// The length of a burst cut at the limit without the frame it cut: that frame's start
// ("<zvsper" with no "}" after it), when it is short enough to be finished by the next
// burst; the whole length otherwise.
size_t WithoutCutFrame(std::string_view text)
{
    size_t start = text.rfind("<zvsper");
    if (start == std::string_view::npos || text.find('}', start) != std::string_view::npos ||
        text.size() - start > kZcbMaxFrame)
        return text.size();
    return start;
}

void HandleBurst(size_t gathered, bool cut)
{
    Burst &b = gDri.burst;
    // A burst cut at the limit keeps the frame it cut for the next burst, which
    // finishes it: at link pace every long burst would otherwise lose a frame.
    const size_t whole = gathered;
    gathered           = cut ? WithoutCutFrame(std::string_view(b.text, whole)) : whole;
    const char kept    = b.text[gathered];
    b.text[gathered]   = '\0';
    if (gDri.tts_mode.load() != 0)
    {
        DriverUploadFn upload = gDri.upload.load();
        if (upload != nullptr)
            upload(b.text);
        else
            Z3LOG(1, "raw upload (no debug channel installed): %s\r\n", b.text);
    }
    std::string_view text(b.text, gathered);
    if (HasCoprocessorMarker(text))
    {
        Z3LOG(9, "ZGB-GW must to reboot(POS2)!!\n");
        return; // a frame it cut goes with it
    }
    gDri.probe_due.store(kClock_NowMs() + kZcbDriProbeSilenceMs);
    kZZcbMsg_Parse(text);
    if (gathered < whole)
    {
        b.text[gathered] = kept;
        memmove(b.text, b.text + gathered, whole - gathered);
        b.carried = whole - gathered;
    }
}

// One read of the burst under construction; the burst is handled once it ends.
void MonitorTick()
{
    Burst &b = gDri.burst;
    if (!b.gathering)
    {
        b.gathering  = true;
        b.failed     = false;
        b.gathered   = b.carried;
        b.carried    = 0;
        b.polls_left = kPollsBeforeData;
    }
    int32_t n = kZZcbA_Uart_Read(reinterpret_cast<uint8_t *>(b.text) + b.gathered, kBurstLimit - b.gathered);
    bool    ended = false;
    bool    cut   = false;
    if (n > 0)
    {
        // A read that ends a frame ends the burst at once: waiting 3 empty reads (6 ms)
        // for the line to go quiet only delays it, and at link pace the line never does
        // and every burst would grow to the limit (355 ms of frames at 115200 baud).
        b.gathered += static_cast<size_t>(n);
        b.polls_left = kPollsAfterData;
        cut          = b.gathered >= kBurstLimit;
        ended        = cut || EndsWithFrame(std::string_view(b.text, b.gathered));
    }
    else if (n < 0)
    {
        b.failed = true;
        ended    = true;
    }
    else
    {
        ended = --b.polls_left <= 0;
    }
    if (!ended)
        return;
    b.gathering = false;
    if (b.gathered > 0)
    {
        HandleBurst(b.gathered, cut && !b.failed); // even when the last read failed
        return;
    }
    if (!b.failed)
        return;
    // A port that is open but broken is reopened now; a closed one was just tried by
    // the read itself (at most once a second) and the adapter says why it stays closed,
    // so a missing port is not reported again every second here.
    if (kZZcbA_Uart_IsOpen())
    {
        Z3LOG(9, "Z3 msg recv err(%d)!!\n", -5);
        kZZcbA_Uart_Reopen(nullptr);
    }
    gDri.read_paused_until = kClock_NowMs() + kZcbDriReadPauseMs;
}

uint64_t MonitorNextDue()
{
    if (!gDri.idle_blocking.load() || gDri.burst.gathering)
        return 0;
    if (kClock_NowMs() < gDri.read_paused_until)
        return gDri.read_paused_until;
    if (!kZZcbA_Uart_IsOpen() || kZZcbA_Uart_Readable())
        return 0; // a closed port is tried by the next read
    return kWorkerIdle;
}

// Real clock: blocks until the port turns readable, a wake, or the time-out.
void MonitorIdleWait(int wake_fd, int timeout_ms)
{
    OwnedFd       port = kZZcbA_Uart_PollFd();
    struct pollfd fds[2] = {{port.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    (void)poll(fds, 2, timeout_ms); // any outcome ends the wait; next_due decides
}

void PortChanged() { Worker(kWorkerMonitor).Wake(); }

// ---- retrieve ----

void RetrieveTick()
{
    ZcbIncomingMsg msg;
    if (gDri.incoming.pop(msg) != 0)
        return;
    ZcbConsumerFn consumer = gDri.consumer.load();
    if (consumer != nullptr)
        consumer(msg);
}

uint64_t RetrieveNextDue()
{
    if (!gDri.idle_blocking.load())
        return 0;
    return gDri.incoming.list_count() > 0 ? 0 : kWorkerIdle;
}

// ---- pending replies ----

int32_t ReplyCodeOf(int32_t result)
{
    switch (result)
    {
    case 0:
        return 200;
    case -202:
        return 201;
    case -201:
        return 202;
    case -2:
        return 203;
    default:
        return 999;
    }
}

void SendReply(ReplyItem &item)
{
    cJSON *doc = item.doc.get();
    if (doc == nullptr)
    {
        Z3LOG(9, "message rsp sent err(%d)!!\r\n", -200);
        return;
    }
    cJSON *payload = cJSON_GetObjectItem(doc, "payload");
    if (cJSON_IsObject(payload))
    {
        cJSON *code = cJSON_CreateNumber(ReplyCodeOf(item.record.result));
        if (code != nullptr)
        {
            if (cJSON_GetObjectItem(payload, "code") != nullptr)
                cJSON_ReplaceItemInObject(payload, "code", code);
            else
                cJSON_AddItemToObject(payload, "code", code);
        }
    }
    JsonText text(cJSON_Print(doc));
    if (!text)
    {
        Z3LOG(9, "message rsp sent err(%d)!!\r\n", -3);
        return;
    }
    // Back where the request came from: a debugger's request is not answered to the CCU.
    const int32_t source = item.record.source;
    struct Route
    {
        bool                                 wanted;
        const std::atomic<DriverReplySendFn> *sender;
        const char                          *peer;
    };
    const Route routes[] = {
        {source != kReplyToDebugger, &gDri.reply_sender, "CCU"},
        {source == kReplyToDebugger || source == kReplyToBoth, &gDri.debug_reply_sender, "debugger"},
    };
    for (const Route &route : routes)
    {
        if (!route.wanted)
            continue;
        DriverReplySendFn sender = route.sender->load();
        if (sender == nullptr)
        {
            Z3LOG(1, "reply to %s (no sender installed): %s\r\n", route.peer, text.get());
            continue;
        }
        int32_t ret = sender(text.get());
        if (ret != 0)
            Z3LOG(9, "message rsp sent err(%d)!!\r\n", ret);
    }
}

void PassConfirmation(const AttrBatch &batch)
{
    DriverAttrUpdateFn handler = gDri.attr_update.load();
    if (handler == nullptr)
    {
        const AttrRecord &attr = batch.entries[0];
        Z3LOG(1, "attribute confirmation (no handler installed): short(%04x) ep(%d) cluster(%04x) attr(%04x)\r\n",
              batch.short_addr, attr.ep, attr.cluster_id, attr.attribute_id);
        return;
    }
    (void)handler(batch); // the handler logs its own failures
}

// The verdict of an answer: the status its payload starts with; 0xFF for one without a
// readable status. An OOD answer carries the device's own verdict as the first byte of
// its data (status, short address, channel, opcode, data): the coprocessor delivering a
// refusal is not the device confirming.
uint8_t AnswerStatus(uint32_t expect, const char *payload)
{
    PayloadReader reader(payload);
    uint8_t       status = 0xFF;
    if (!reader.U8(status))
        return 0xFF;
    if (status != 0 || expect != kZcbMsg_uOodCmdAck)
        return status;
    uint8_t data[kZcbDriAnswerSize / 2];
    size_t  count = 0;
    reader.Skip(3);
    reader.Bytes(data, sizeof data, count);
    return reader.ok() && count > 0 ? data[0] : 0xFF;
}

// Settles one entry from its answer slot or its deadline (reply list locked). One
// command can set several values (hue and saturation), each an entry under the same
// sequence number: its answer or its failure settles all of them at once, since the
// slot is freed after it was read. True while the entry still waits, or was settled by
// an answer in this pass (the record then completes one pass later).
bool SettleEntry(ReplyItem &item, size_t index, uint64_t now, std::vector<AttrBatch> &confirmations)
{
    PendingReply      &record = item.record;
    PendingReplyEntry &entry  = record.entries[index];
    const uint8_t      seq    = entry.seq;
    const size_t       count  = std::min<size_t>(record.entry_count, kPendingReplyEntries);
    auto               settle_all = [&](const std::function<void(PendingReplyEntry &)> &each) {
        for (size_t i = index; i < count; ++i)
        {
            if (record.entries[i].seq != seq)
                continue;
            each(record.entries[i]);
            record.entries[i].seq = kZcbNoSeq;
        }
    };
    std::lock_guard<std::mutex> lock(gDri.slot_mutex);
    Slot                       &slot  = gDri.slots[seq];
    // Only an asynchronous slot belongs to an entry; a waiting caller frees its own.
    const uint8_t state = slot.async ? slot.state.load() : uint8_t{kSlotIdle};
    if (state == kSlotAnswered)
    {
        uint8_t status = AnswerStatus(slot.expect, slot.stored);
        if (status != 0)
        {
            Z3LOG(8, "response seq(0x%02x) refused with status(%02x)!!\r\n", seq, status);
            record.result = kZ3ErrStatus;
        }
        settle_all([&](PendingReplyEntry &settled) {
            if (status != 0)
                return;
            Z3LOG(1, "Get response seq(0x%02x)!!!!!!!!!!!!\r\n", seq);
            AttrBatch batch{};
            batch.short_addr  = record.short_addr;
            batch.direction   = 1;
            batch.mfg_code    = kZorvaMfgCode;
            batch.entries[0]  = settled.attr;
            batch.entry_count = 1;
            confirmations.push_back(batch);
        });
        FreeSlotLocked(slot);
        return true;
    }
    if (state == kSlotFailed)
    {
        record.result = slot.failure;
        settle_all([](PendingReplyEntry &) {});
        FreeSlotLocked(slot);
        return true;
    }
    if (now >= item.deadline[index])
    {
        record.result = -2;
        if (state == kSlotWaiting)
            FreeSlotLocked(slot); // a late answer is then delivered as unsolicited
        settle_all([](PendingReplyEntry &) {}); // nothing could read the freed slot for them
        return false;
    }
    return true;
}

// Frees asynchronous slots whose caller's time-out passed and that no entry read.
void ExpireAsyncSlots(uint64_t now)
{
    std::lock_guard<std::mutex> lock(gDri.slot_mutex);
    for (Slot &slot : gDri.slots)
    {
        if (slot.async && slot.state.load() != kSlotIdle && now >= slot.deadline_ms)
            FreeSlotLocked(slot);
    }
}

void AccessTick()
{
    // Confirmations and completed replies leave the list first and are handed on with
    // no lock held.
    const uint64_t         now = kClock_NowMs();
    std::vector<AttrBatch> confirmations;
    std::vector<ReplyItem> completed;
    gDri.replies.visit(
        [&](ReplyItem &item) -> int32_t {
            bool waiting = false;
            for (size_t i = 0; i < item.record.entry_count && i < kPendingReplyEntries; ++i)
            {
                if (item.record.entries[i].seq == kZcbNoSeq)
                    continue;
                if (SettleEntry(item, i, now, confirmations))
                    waiting = true;
            }
            if (waiting)
                return kVisitContinue;
            completed.push_back(std::move(item));
            return kVisitRemove;
        },
        true);
    ExpireAsyncSlots(now);
    for (const AttrBatch &batch : confirmations)
        PassConfirmation(batch);
    for (ReplyItem &item : completed)
        SendReply(item);
}

uint64_t AccessNextDue()
{
    if (!gDri.idle_blocking.load())
        return 0;
    uint64_t due = kWorkerIdle;
    gDri.replies.visit([&](ReplyItem &item) {
        bool waiting = false;
        for (size_t i = 0; i < item.record.entry_count && i < kPendingReplyEntries; ++i)
        {
            uint8_t seq = item.record.entries[i].seq;
            if (seq == kZcbNoSeq)
                continue;
            waiting = true;
            bool settled;
            {
                std::lock_guard<std::mutex> lock(gDri.slot_mutex);
                settled = gDri.slots[seq].async && SlotSettled(seq);
            }
            due = settled ? 0 : std::min(due, item.deadline[i]);
        }
        if (!waiting)
            due = 0;
        return due == 0 ? kVisitStop : kVisitContinue;
    });
    if (due == 0)
        return 0;
    std::lock_guard<std::mutex> lock(gDri.slot_mutex);
    for (const Slot &slot : gDri.slots)
    {
        if (slot.async && slot.state.load() != kSlotIdle)
            due = std::min(due, slot.deadline_ms);
    }
    return due;
}

// ---- workers ----

WorkerPlan MakePlan(const char *name, const char *started, const char *exited, void (*tick)(), uint64_t (*next_due)())
{
    WorkerPlan plan;
    plan.name     = name;
    plan.tick_ms  = kZcbDriTickMs;
    plan.tick     = tick;
    plan.next_due = next_due;
    plan.on_start = [started] { Z3LOG(4, "%s", started); };
    plan.on_exit  = [exited] { Z3LOG(8, "%s", exited); };
    return plan;
}

void StartWorkers()
{
    if (!Worker(kWorkerMonitor).Running())
    {
        gDri.burst             = Burst{};
        gDri.read_paused_until = 0;
        gDri.probe_due.store(kClock_NowMs() + kZcbDriProbeSilenceMs);
    }
    WorkerPlan access = MakePlan("kZZcbDri_ServiceMsgAccessTask", "Z3GW sevice station message access Task Started.\n",
                                 "Z3GW sevice station message access Task exit.\n", AccessTick, AccessNextDue);
    WorkerPlan retrieve =
        MakePlan("kZZcbDri_MsgTetrieveTask", "ZCB driver Message Incoming Handle Task Started.\n",
                 "ZCB driver Message Incoming Handle Task exit.\n", RetrieveTick, RetrieveNextDue);
    WorkerPlan monitor = MakePlan("kZZcbDri_MsgMonitorTask", "ZCB driver Message Monitor Task Started.\n",
                                  "ZCB driver Message Monitor Task exit.\n", MonitorTick, MonitorNextDue);
    monitor.idle_wait  = MonitorIdleWait;
    WorkerPlan sender  = MakePlan("kZZcbDri_MsgSentTask", "ZCB driver Message Sent Task Started.\n",
                                  "ZCB driver Message Sent Task exit.\n", SentTick, SentNextDue);
    // The picked frames are released with the sender.
    sender.on_exit = [] {
        gDri.picked.clear();
        Z3LOG(8, "ZCB driver Message Sent Task exit.\n");
    };
    // The reply worker first, the sender last; each only if it is not running.
    (void)Worker(kWorkerAccess).Start(std::move(access)); // failures are logged by the runner
    (void)Worker(kWorkerRetrieve).Start(std::move(retrieve));
    (void)Worker(kWorkerMonitor).Start(std::move(monitor));
    (void)Worker(kWorkerSender).Start(std::move(sender));
}

// Stops the given workers; true when all ended within the bound.
bool StopWorkers(std::initializer_list<WorkerIndex> which)
{
    bool all = true;
    for (WorkerIndex index : which)
        all = Worker(index).Stop(kStopBoundMs) == 0 && all;
    return all;
}

// Waits for the slot of `seq` to settle until the clock reaches `deadline`: blocking on
// the real clock, running the other workers on driven time.
void WaitForSlot(uint8_t seq, uint64_t deadline)
{
    if (kClock_IsDriven())
    {
        (void)kWorker_RunUntilTime([seq] { return SlotSettled(seq); }, deadline);
        return;
    }
    std::unique_lock<std::mutex> lock(gDri.slot_mutex);
    for (;;)
    {
        uint64_t now = kClock_NowMs();
        if (SlotSettled(seq) || now >= deadline)
            return;
        gDri.slot_cv.wait_for(lock, std::chrono::milliseconds(deadline - now));
    }
}

} // namespace

// ---- interface ----

int32_t kZZcbDri_Init(const char *device_path, ZcbConsumerFn consumer, bool open_now)
{
    if (consumer != nullptr)
        gDri.consumer.store(consumer);
    kZZcbA_SetChangeHook(PortChanged);
    int32_t ret = kZZcbA_Uart_Init(device_path, open_now);
    if (ret != 0)
        Z3LOG(9, "Zcb Adaptor Init failed(%d)!!\r\n", ret);
    StartWorkers();
    return ret;
}

int32_t kZZcbDri_Deinit()
{
    int32_t ret = StopWorkers({kWorkerMonitor, kWorkerSender, kWorkerRetrieve}) ? 0 : -909;
    kZZcbA_Uart_Close();
    gDri.incoming.drain();
    gDri.pending.drain();
    return ret;
}

namespace {

int32_t SendRecord(const ZcbOutFrame &record, char *answer, int32_t timeout_ms, bool async)
{
    const char   *frame = record.frame;
    const uint8_t seq   = record.seq;
    int32_t       ret   = 0;
    if (seq != kZcbNoSeq)
        gDri.ack[seq].store(kAckIdle);

    // The slot is registered before the frame is queued: a fast answer must find it.
    const bool wait = answer != nullptr && timeout_ms > 0 && seq != kZcbNoSeq;
    if (wait)
    {
        std::lock_guard<std::mutex> lock(gDri.slot_mutex);
        Slot                       &slot = gDri.slots[seq];
        FreeSlotLocked(slot);
        slot.expect      = kZZcbMsg_AnswerOf(kZZcbMsg_IdOfFrame(frame));
        slot.async       = async;
        slot.deadline_ms = kClock_NowMs() + static_cast<uint64_t>(timeout_ms);
        slot.answer      = async ? nullptr : answer;
        slot.stored[0]   = '\0';
        slot.state.store(kSlotWaiting);
    }
    ret = Enqueue(record, timeout_ms != 0);
    if (ret != 0)
    {
        if (wait)
        {
            std::lock_guard<std::mutex> lock(gDri.slot_mutex);
            FreeSlotLocked(gDri.slots[seq]);
        }
        return ret;
    }
    if (!wait)
        return 0;
    if (async)
    {
        Worker(kWorkerAccess).Wake(); // its deadline is one to keep
        return 0;
    }

    // The answer is looked for in steps of 20 ms: timeout/20 steps, at least one.
    int32_t steps = timeout_ms / kSlotWaitStepMs;
    WaitForSlot(seq, kClock_NowMs() + static_cast<uint64_t>((steps < 1 ? 1 : steps) * kSlotWaitStepMs));
    uint8_t state;
    int32_t failure;
    {
        std::lock_guard<std::mutex> lock(gDri.slot_mutex);
        Slot                       &slot = gDri.slots[seq];
        state                            = slot.state.load();
        failure                          = slot.failure;
        FreeSlotLocked(slot);
    }
    if (state == kSlotAnswered)
        return 0;
    if (state == kSlotFailed)
        return failure;
    Z3LOG(8, "wait msg(%02x) ACK timeout!\n", seq);
    return -2;
}

} // namespace

int32_t kZZcbDri_MsgSend(const char *frame, uint8_t seq, char *answer, int32_t timeout_ms, bool async)
{
    int32_t ret = CheckFrame(frame);
    if (ret != 0)
        return ret;
    return SendRecord(MakeRecord(frame, seq, kSendTries), answer, timeout_ms, async);
}

int32_t kZZcbDri_MsgSendMasked(const char *frame, uint8_t seq, char *answer, int32_t timeout_ms, size_t mask_at,
                               size_t mask_len)
{
    int32_t ret = CheckFrame(frame);
    if (ret != 0)
        return ret;
    ZcbOutFrame record = MakeRecord(frame, seq, kSendTries);
    const size_t length = strlen(record.frame);
    if (mask_at < length)
    {
        record.mask_at  = static_cast<uint16_t>(mask_at);
        record.mask_len = static_cast<uint16_t>(std::min(mask_len, length - mask_at));
    }
    return SendRecord(record, answer, timeout_ms, false);
}

int32_t kZZcbDri_MsgPost(const char *frame)
{
    int32_t ret = CheckFrame(frame);
    if (ret != 0)
        return ret;
    return Enqueue(MakeRecord(frame, kZcbNoSeq, 1), false);
}

int32_t kZZcbDri_ReplyPush(const PendingReply &reply)
{
    ReplyItem item;
    item.record = reply;
    if (item.record.entry_count > kPendingReplyEntries)
        item.record.entry_count = kPendingReplyEntries;
    if (reply.reply != nullptr)
    {
        item.doc.reset(cJSON_Duplicate(reply.reply, true));
        if (!item.doc)
            return -3;
    }
    item.record.reply = item.doc.get();
    const uint64_t now = kClock_NowMs();
    for (size_t i = 0; i < item.record.entry_count; ++i)
    {
        int32_t wait      = item.record.entries[i].wait_ms;
        item.deadline[i] = now + static_cast<uint64_t>(wait > 0 ? wait : 0);
    }
    int32_t ret = gDri.replies.push(std::move(item));
    if (ret == 0)
        Worker(kWorkerAccess).Wake();
    return ret;
}

int kZZcbDri_Dispatch(const ZcbIncomingMsg &msg, void *)
{
    const uint8_t seq = static_cast<uint8_t>(msg.seq);
    if (msg.msg_id == kZcbMsg_uLinkAck)
    {
        gDri.ack[seq].store(kAckDone);
        Worker(kWorkerSender).Wake();
        return 0;
    }
    if (kZZcbMsg_IsAnswer(msg.msg_id))
    {
        bool taken = false;
        {
            std::lock_guard<std::mutex> lock(gDri.slot_mutex);
            Slot                       &slot = gDri.slots[seq];
            if (slot.state.load() == kSlotWaiting && (slot.expect == kZcbMsg_Invalid || slot.expect == msg.msg_id))
            {
                snprintf(slot.answer != nullptr ? slot.answer : slot.stored, kZcbDriAnswerSize, "%s", msg.payload);
                slot.state.store(kSlotAnswered);
                taken = true;
            }
        }
        if (taken)
        {
            // The answer proves the request arrived: it is not written again.
            uint8_t ack = gDri.ack[seq].load();
            if (ack == kAckSent || ack == kAckFailed)
                gDri.ack[seq].store(kAckDone);
            gDri.slot_cv.notify_all();
            Worker(kWorkerAccess).Wake();
            Worker(kWorkerSender).Wake();
            return 1;
        }
    }
    int32_t ret = gDri.incoming.push(msg);
    if (ret != 0)
        Z3LOG(9, "Z3 MSGQ PUSH failed(%d)!!\n", ret);
    else
        Worker(kWorkerRetrieve).Wake();
    return 1;
}

void kZZcbDri_SetConsumer(ZcbConsumerFn consumer) { gDri.consumer.store(consumer); }
void kZZcbDri_SetReplySender(DriverReplySendFn fn) { gDri.reply_sender.store(fn); }
void kZZcbDri_SetDebugReplySender(DriverReplySendFn fn) { gDri.debug_reply_sender.store(fn); }
void kZZcbDri_SetAttrUpdateHandler(DriverAttrUpdateFn fn) { gDri.attr_update.store(fn); }
void kZZcbDri_SetUploadPost(DriverUploadFn fn) { gDri.upload.store(fn); }
void kZZcbDri_SetTtsMode(int32_t mode) { gDri.tts_mode.store(mode); }

void kZZcbDri_Reset()
{
    StopWorkers({kWorkerMonitor, kWorkerSender, kWorkerRetrieve, kWorkerAccess});
    kZZcbA_SetChangeHook(nullptr);
    kZZcbA_Uart_Close();
    gDri.pending.drain();
    gDri.incoming.drain();
    gDri.replies.drain();
    for (auto &ack : gDri.ack)
        ack.store(kAckIdle);
    {
        std::lock_guard<std::mutex> lock(gDri.slot_mutex);
        for (Slot &slot : gDri.slots)
            FreeSlotLocked(slot);
    }
    gDri.picked.clear();
    gDri.line_free_us      = 0;
    gDri.line_rate.store(-1);
    gDri.burst             = Burst{};
    gDri.read_paused_until = 0;
    gDri.probe_due.store(0);
    gDri.consumer.store(nullptr);
    gDri.reply_sender.store(nullptr);
    gDri.debug_reply_sender.store(nullptr);
    gDri.attr_update.store(nullptr);
    gDri.upload.store(nullptr);
    gDri.tts_mode.store(0);
    gDri.idle_blocking.store(true);
}

uint8_t kZZcbDri_AckState(uint8_t seq) { return gDri.ack[seq].load(); }
uint8_t kZZcbDri_SlotState(uint8_t seq) { return gDri.slots[seq].state.load(); }
int32_t kZZcbDri_PendingCount() { return gDri.pending.list_count(); }
int32_t kZZcbDri_IncomingCount() { return gDri.incoming.list_count(); }
int32_t kZZcbDri_ReplyCount() { return gDri.replies.list_count(); }

uint64_t kZZcbDri_ProbeDueMs() { return gDri.probe_due.load(); }

void kZZcbDri_SetProbeDueMs(uint64_t due_ms)
{
    gDri.probe_due.store(due_ms);
    Worker(kWorkerSender).Wake();
}

uint64_t kZZcbDri_WorkerTicks()
{
    uint64_t total = 0;
    for (const WorkerRunner &worker : gDri.workers)
        total += worker.Ticks();
    return total;
}

void kZZcbDri_SetLineRate(int32_t bytes_per_s)
{
    gDri.line_rate.store(bytes_per_s);
    Worker(kWorkerSender).Wake();
}

void kZZcbDri_SetIdleBlocking(bool on)
{
    gDri.idle_blocking.store(on);
    for (WorkerRunner &worker : gDri.workers)
        worker.Wake();
}
