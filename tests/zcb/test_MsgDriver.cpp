// Message driver on driven time, against the simulated coprocessor in process: the
// driver's four workers and the simulator's steps run in the test's thread through
// the worker pump, so every wait, retry and time-out is measured exactly on the clock.
// Writes are counted from the driver's own "Z3MSG_SEND" log line and confirmed
// against what the simulator received.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "ZcbSim.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Json.hpp"
#include "runtime/Worker.hpp"
#include "support/SystemFixture.hpp"
#include "support/TestSupport.hpp"
#include "zcb/MsgDriver.hpp"
#include "zcb/ZcbAdapter.hpp"
#include "zcb/ZcbMsg.hpp"

namespace {

using zcbsim::ReceivedFrame;
using zcbsim::SimWriter;
using zcbsim::ZcbSim;

// What the consumer and the hooks saw.
struct Seen
{
    std::vector<ZcbIncomingMsg> consumed;
    std::vector<uint64_t>       consumed_at;
    std::vector<std::string>    replies;
    std::vector<AttrBatch>      confirmations;
    int32_t                     reply_result = 0;
};
Seen gSeen;

void Consume(const ZcbIncomingMsg &msg)
{
    gSeen.consumed.push_back(msg);
    gSeen.consumed_at.push_back(kClock_NowMs());
}

int32_t CaptureReply(const char *json_text)
{
    gSeen.replies.emplace_back(json_text);
    return gSeen.reply_result;
}

int32_t CaptureConfirmation(const AttrBatch &batch)
{
    gSeen.confirmations.push_back(batch);
    return 0;
}

// An asynchronous request registers its slot only when given a buffer; the buffer is
// never written.
char gAsyncBuffer[kZcbDriAnswerSize];

// A request with no fields and a fresh sequence number.
std::string Request(uint32_t id, uint8_t &seq)
{
    ZcbFrameBuf buf;
    seq = kZcbNoSeq;
    kZZcbMsg_Begin(id, buf);
    kZZcbMsg_Finish(id, buf, &seq);
    return buf.text;
}

// A frame as the coprocessor would send it, with a status field "00".
std::string Frame(uint32_t id, uint8_t seq) { return SimWriter(id).U8(0).Finish(seq); }

int CodeOf(const std::string &json_text)
{
    JsonPtr root(cJSON_Parse(json_text.c_str()));
    cJSON  *payload = cJSON_GetObjectItem(root.get(), "payload");
    cJSON  *code    = cJSON_GetObjectItem(payload, "code");
    return cJSON_IsNumber(code) ? code->valueint : -1;
}

const char *kReplyJson = R"({"info":{"method":"thing.service.property.set"},"payload":{"code":0,"data":{"x":1}}})";

PendingReply MakeReply(uint16_t short_addr, const char *json, std::initializer_list<std::pair<uint8_t, int32_t>> entries)
{
    PendingReply reply{};
    reply.short_addr = short_addr;
    for (auto [seq, wait_ms] : entries)
    {
        PendingReplyEntry &entry = reply.entries[reply.entry_count++];
        entry.seq                = seq;
        entry.wait_ms            = wait_ms;
        entry.attr.ep            = 1;
        entry.attr.cluster_id    = 0x0006;
        entry.attr.attribute_id  = seq; // tells the confirmations apart
        entry.attr.type          = 0x10;
        entry.attr.value[0]      = 1;
    }
    reply.reply = json != nullptr ? cJSON_Parse(json) : nullptr;
    return reply;
}

// Pushes a copy of the reply and frees the caller's document, as producers do.
void Push(PendingReply reply)
{
    ASSERT_EQ(0, kZZcbDri_ReplyPush(reply));
    cJSON_Delete(reply.reply);
}

class MsgDriverTest : public SystemFixture
{
protected:
    void SetUp() override
    {
        SystemFixture::SetUp();
        kZZcbMsg_ResetSeq(0);
        gSeen = Seen{};
    }

    // The simulator in process and the driver on it, with this test's hooks.
    void Start()
    {
        ASSERT_EQ(0, StartDriver(Consume));
        kZZcbDri_SetReplySender(CaptureReply);
        kZZcbDri_SetAttrUpdateHandler(CaptureConfirmation);
    }

    int Writes() const { return log_.Count("Z3MSG_SEND["); }

    bool RunUntil(const std::function<bool()> &done, uint64_t timeout_ms = 5000)
    {
        return kWorker_RunUntil(done, timeout_ms);
    }

    LogCapture log_;
};

// ---- requests and answers ----

TEST_F(MsgDriverTest, WaitedRequestGetsItsAnswerInItsSlot)
{
    Start();
    uint8_t     seq                       = 0;
    std::string frame                     = Request(kZcbMsg_dLocalInfoV2Req, seq);
    char        answer[kZcbDriAnswerSize] = {};
    EXPECT_EQ(0, kZZcbDri_MsgSend(frame.c_str(), seq, answer, 2000, false));

    const char *fields = "00:1a2b:00:00124B0001C0FFEE:20:8:21:00:00000000:00:";
    EXPECT_EQ(0, strncmp(answer, fields, strlen(fields))) << answer;
    EXPECT_EQ(strlen(fields) + 4, strlen(answer));
    EXPECT_TRUE(gSeen.consumed.empty()) << "an answer with a waiting slot goes nowhere else";
    EXPECT_EQ(0, kZZcbDri_SlotState(seq));
    ASSERT_EQ(1u, sim_.Received().size());
    EXPECT_EQ(frame, sim_.Received().at(0).text);
    // The link acknowledgement came with the answer; the answer already proved delivery.
    EXPECT_TRUE(RunUntil([] { return kZZcbDri_PendingCount() == 0; }));
    EXPECT_EQ(1, Writes());
}

TEST_F(MsgDriverTest, NoAnswerGivesMinus2AfterTheWholeTimeoutAndTheLateAnswerGoesToTheConsumer)
{
    Start();
    struct Case
    {
        int32_t  timeout_ms;
        uint64_t waited_ms; // timeout/20 checks of 20 ms, at least one
    };
    for (const Case &c : {Case{15, 20}, Case{20, 20}, Case{59, 40}, Case{100, 100}})
    {
        SCOPED_TRACE(c.timeout_ms);
        log_.Clear();
        gSeen.consumed.clear();
        sim_.SetAnswerDelayMs(static_cast<uint32_t>(c.waited_ms + 30));
        uint8_t        seq                       = 0;
        std::string    frame                     = Request(kZcbMsg_dLocalInfoV2Req, seq);
        char           answer[kZcbDriAnswerSize] = {};
        const uint64_t start                     = kClock_NowMs();
        EXPECT_EQ(-2, kZZcbDri_MsgSend(frame.c_str(), seq, answer, c.timeout_ms, false));
        EXPECT_EQ(c.waited_ms, kClock_NowMs() - start);
        char expected[64];
        snprintf(expected, sizeof(expected), "wait msg(%02x) ACK timeout!\n", seq);
        EXPECT_EQ(1, log_.Count(expected));
        EXPECT_EQ(0, kZZcbDri_SlotState(seq));
        EXPECT_EQ('\0', answer[0]);

        // The answer comes 30 ms too late: it reaches the consumer like any frame.
        ASSERT_TRUE(RunUntil([] { return !gSeen.consumed.empty(); }));
        EXPECT_EQ(kZcbMsg_uLocalInfoV2Ack, gSeen.consumed.back().msg_id);
        EXPECT_EQ(seq, gSeen.consumed.back().seq);
        EXPECT_EQ('\0', answer[0]) << "a freed slot has no buffer";
    }
}

// Only the answer a request expects completes its slot; every other frame with its
// number (notifications, reports, cluster commands, other answers) reaches the
// consumer, and the slot keeps waiting.
TEST_F(MsgDriverTest, OnlyTheExpectedAnswerCompletesASlot)
{
    constexpr uint32_t kSceneRecallReq = 38; // its next row is no answer: any answer will do
    constexpr uint32_t kGroupsAddAck   = 31;
    struct Case
    {
        const char *name;
        uint32_t    request; // kZcbMsg_Invalid: no slot waits
        uint32_t    frame;
        bool        to_slot;
    };
    const Case cases[] = {
        {"its own answer", kZcbMsg_dLocalInfoV2Req, kZcbMsg_uLocalInfoV2Ack, true},
        {"a joined notification", kZcbMsg_dLocalInfoV2Req, kZcbMsg_uJoinedNotify, false},
        {"another request's answer", kZcbMsg_dLocalInfoV2Req, kZcbMsg_uNetworkUpAck, false},
        {"the first version of its answer", kZcbMsg_dLocalInfoV2Req, kZcbMsg_uLocalInfoAck, false},
        {"an attribute report", kZcbMsg_dOodCmdReq, kZcbMsg_uAttrReport, false},
        {"a cluster command from a device", kZcbMsg_dOodCmdReq, kZcbMsg_uClusterCmdNotify, false},
        {"a private request from a device", kZcbMsg_dOodCmdReq, kZcbMsg_uOodCmdReq, false},
        {"the private answer", kZcbMsg_dOodCmdReq, kZcbMsg_uOodCmdAck, true},
        {"any answer for a request without its own", kSceneRecallReq, kGroupsAddAck, true},
        {"a notification for a request without its own", kSceneRecallReq, kZcbMsg_uLeavedNotify, false},
        {"an answer with no waiting slot", kZcbMsg_Invalid, kZcbMsg_uNetworkUpAck, false},
    };
    uint8_t seq = 0x40;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ++seq;
        kZZcbDri_Reset();
        kZZcbMsg_SetDispatch(kZZcbDri_Dispatch, nullptr);
        kZZcbDri_SetConsumer(Consume);
        gSeen.consumed.clear();
        if (c.request != kZcbMsg_Invalid)
        {
            std::string frame = SimWriter(c.request).Finish(seq);
            ASSERT_EQ(0, kZZcbDri_MsgSend(frame.c_str(), seq, gAsyncBuffer, 1000, true));
        }
        kZZcbMsg_Parse(Frame(c.frame, seq));
        if (c.to_slot)
        {
            EXPECT_EQ(2, kZZcbDri_SlotState(seq));
            EXPECT_EQ(0, kZZcbDri_IncomingCount());
        }
        else
        {
            EXPECT_EQ(c.request != kZcbMsg_Invalid ? 1 : 0, kZZcbDri_SlotState(seq));
            EXPECT_EQ(1, kZZcbDri_IncomingCount());
        }
    }
}

// A notification that happens to carry the number of a waiting request reaches the
// consumer, and the request still times out: it is not taken for the answer.
TEST_F(MsgDriverTest, NotificationWithAWaitingNumberReachesTheConsumerAndTheWaiterTimesOut)
{
    Start();
    sim_.SetHandler(kZcbMsg_dLocalInfoV2Req, [](ZcbSim &sim, const ReceivedFrame &request) {
        sim.SendFrame(kZcbMsg_uJoinedNotify, [](SimWriter &w) { w.U16(0x3c4d).U64(0x00158D0000001234ULL); },
                      request.seq);
    });
    uint8_t     seq                       = 0;
    std::string frame                     = Request(kZcbMsg_dLocalInfoV2Req, seq);
    char        answer[kZcbDriAnswerSize] = {};
    EXPECT_EQ(-2, kZZcbDri_MsgSend(frame.c_str(), seq, answer, 1000, false));
    EXPECT_EQ('\0', answer[0]);
    ASSERT_TRUE(RunUntil([] { return !gSeen.consumed.empty(); }));
    EXPECT_EQ(kZcbMsg_uJoinedNotify, gSeen.consumed[0].msg_id);
    EXPECT_EQ(seq, gSeen.consumed[0].seq);
}

TEST_F(MsgDriverTest, LinkAcknowledgementIsNotCountedOrConsumed)
{
    ASSERT_EQ(0, kZZcbDri_MsgSend("<zvsper-dOodCmdReq>{07:0000}", 7, gAsyncBuffer, 1000, true));
    EXPECT_EQ(0, kZZcbMsg_Parse(SimWriter(kZcbMsg_uLinkAck).Finish(7)));
    EXPECT_EQ(2, kZZcbDri_AckState(7));
    EXPECT_EQ(1, kZZcbDri_SlotState(7)) << "a link acknowledgement is not the answer";
    EXPECT_EQ(0, kZZcbDri_IncomingCount());
}

// ---- writes, link acknowledgements and retries ----

// A request whose link acknowledgement is withheld for its first k writes.
class LinkAckTest : public MsgDriverTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(LinkAckTest, WritesUntilAcknowledgedAtMostThreeTimesThenSilence)
{
    const int withheld = GetParam();
    const int expected = withheld + 1 > 3 ? 3 : withheld + 1;
    Start();
    sim_.SetWithholdAnswers(true);
    sim_.SetWithholdLinkAcks(withheld >= 1);
    uint8_t     seq   = 0;
    std::string frame = Request(kZcbMsg_dOodCmdReq, seq);
    ASSERT_EQ(0, kZZcbDri_MsgSend(frame.c_str(), seq, nullptr, 0, false));

    // Each write waits 160 ms for its acknowledgement; the next goes out two ticks
    // later (one to give the try back, one to pick it): 164 ms apart.
    std::vector<uint64_t> written_at;
    for (int write = 1; write <= expected; ++write)
    {
        ASSERT_TRUE(RunUntil([&] { return sim_.CountReceived(kZcbMsg_dOodCmdReq) == static_cast<size_t>(write); }));
        written_at.push_back(kClock_NowMs());
        sim_.SetWithholdLinkAcks(write + 1 <= withheld);
    }
    for (size_t i = 1; i < written_at.size(); ++i)
        EXPECT_EQ(164u, written_at[i] - written_at[i - 1]) << i;

    // Delivered (removed at the next scan after the acknowledgement) or given up after
    // its third wait.
    const uint64_t last = written_at.back();
    ASSERT_TRUE(RunUntil([] { return kZZcbDri_PendingCount() == 0; }));
    if (withheld >= 3)
    {
        EXPECT_EQ(last + 162, kClock_NowMs()) << "given up when the third wait ran out";
        EXPECT_EQ(0, kZZcbDri_AckState(seq));
        char dropped[64];
        snprintf(dropped, sizeof(dropped), "msg(%02x) dropped: no link acknowledgement!!\r\n", seq);
        EXPECT_EQ(1, log_.Count(dropped));
    }
    else
    {
        // The acknowledgement ends a frame, so it ends its burst at the read that
        // brings it (the monitor's next tick); the sender removes the frame in the same
        // instant.
        EXPECT_EQ(last + 2, kClock_NowMs()) << "removed once acknowledged";
    }
    kWorker_RunFor(10000);
    EXPECT_EQ(expected, Writes());
    EXPECT_EQ(static_cast<size_t>(expected), sim_.CountReceived(kZcbMsg_dOodCmdReq));
    for (const ReceivedFrame &received : sim_.Received())
        EXPECT_EQ(frame, received.text);
}

INSTANTIATE_TEST_SUITE_P(Withheld, LinkAckTest, ::testing::Values(0, 1, 2, 3));

TEST_F(MsgDriverTest, PostedFrameIsWrittenOnceWithoutTracking)
{
    Start();
    sim_.SetWithholdLinkAcks(true);
    ASSERT_EQ(0, kZZcbDri_MsgPost("<zvsper-dG1SetReq>{0}"));
    ASSERT_TRUE(RunUntil([&] { return sim_.CountReceived(kZcbMsg_dG1SetReq) == 1; }));
    EXPECT_EQ(0, kZZcbDri_PendingCount()) << "a frame without sequence number leaves the list when picked";
    kWorker_RunFor(5000);
    EXPECT_EQ(1, Writes());
    std::vector<ReceivedFrame> received = sim_.Received();
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ("<zvsper-dG1SetReq>{0}", received[0].text);
    EXPECT_EQ(-1, received[0].seq);
}

TEST_F(MsgDriverTest, ScanGoesFromTailToHead)
{
    // Frames with a timeout go to the head of the list, the others to its tail; the scan
    // starts at the tail, so appended frames (newest first) go out before them.
    Start();
    sim_.SetWithholdAnswers(true);
    uint8_t     s1, s2, s3, s4;
    std::string head_old = Request(kZcbMsg_dPermitJoinOnReq, s1);
    std::string tail_old = Request(kZcbMsg_dOodCmdReq, s2);
    std::string head_new = Request(kZcbMsg_dPermitJoinOffReq, s3);
    std::string tail_new = Request(kZcbMsg_dNetworkDownReq, s4);
    char        answer[kZcbDriAnswerSize];
    ASSERT_EQ(0, kZZcbDri_MsgSend(head_old.c_str(), s1, answer, 500, true));
    ASSERT_EQ(0, kZZcbDri_MsgSend(tail_old.c_str(), s2, nullptr, 0, false));
    ASSERT_EQ(0, kZZcbDri_MsgSend(head_new.c_str(), s3, answer, 500, true));
    ASSERT_EQ(0, kZZcbDri_MsgSend(tail_new.c_str(), s4, nullptr, 0, false));

    ASSERT_TRUE(RunUntil([&] { return sim_.Received().size() == 4; }));
    std::vector<ReceivedFrame> received = sim_.Received();
    EXPECT_EQ(tail_new, received[0].text);
    EXPECT_EQ(tail_old, received[1].text);
    EXPECT_EQ(head_old, received[2].text);
    EXPECT_EQ(head_new, received[3].text);
    for (size_t i = 1; i < received.size(); ++i)
        EXPECT_EQ(received[0].time_ms, received[i].time_ms) << "written in one scan";
}

// A burst of queued frames leaves in the sender's next tick, with no tick per frame,
// unless a serial line is there to pace: then each write waits until the line has
// carried the bytes before it, so no acknowledgement wait starts while its frame still
// sits in the kernel's buffer. Every frame is acknowledged and leaves the list.
TEST_F(MsgDriverTest, QueuedFramesLeaveAsFastAsTheLineCarriesThem)
{
    struct Case
    {
        int32_t line_rate; // bytes per second; 0: no line
        bool    paced;
    };
    const Case cases[] = {{0, false}, {11520, true}, {1000, true}};
    Start();
    sim_.SetWithholdAnswers(true);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.line_rate);
        kZZcbDri_SetLineRate(c.line_rate);
        const size_t             before = sim_.Received().size();
        std::vector<std::string> frames;
        for (int i = 0; i < 8; ++i)
        {
            uint8_t seq = 0;
            frames.push_back(Request(kZcbMsg_dOodCmdReq, seq));
            ASSERT_EQ(0, kZZcbDri_MsgSend(frames.back().c_str(), seq, nullptr, 0, false));
        }
        const uint64_t queued = kClock_NowMs();
        ASSERT_TRUE(RunUntil([&] { return sim_.Received().size() == before + frames.size(); }));
        ASSERT_TRUE(RunUntil([] { return kZZcbDri_PendingCount() == 0; }));
        std::vector<ReceivedFrame> received = sim_.Received();
        received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_LE(received[0].time_ms, queued + kZcbDriTickMs) << "the first write waits for no tick";
        for (size_t i = 0; i < received.size(); ++i)
        {
            EXPECT_EQ(frames[frames.size() - 1 - i], received[i].text) << "in scan order: appended, newest first";
            if (i == 0)
                continue;
            const uint64_t gap_ms  = received[i].time_ms - received[i - 1].time_ms;
            const uint64_t line_us = c.line_rate > 0 ? received[i - 1].text.size() * 1000000u / c.line_rate : 0;
            if (!c.paced)
                EXPECT_EQ(0u, gap_ms) << i;
            else
            {
                EXPECT_GE(gap_ms * 1000u + 1000u, line_us) << "the line still carries the frame before: " << i;
                EXPECT_LE(gap_ms * 1000u, line_us + 2000u) << "written once the line is free: " << i;
            }
        }
        EXPECT_EQ(static_cast<int>(frames.size()), Writes()) << "each written once: acknowledged";
        log_.Clear();
    }
}

TEST_F(MsgDriverTest, RefusedFrames)
{
    std::string too_long(kZcbMaxFrame + 1, 'x');
    std::string longest(kZcbMaxFrame, 'x');
    EXPECT_EQ(-200, kZZcbDri_MsgSend(nullptr, 1, nullptr, 0, false));
    EXPECT_EQ(-200, kZZcbDri_MsgPost(nullptr));
    EXPECT_EQ(-201, kZZcbDri_MsgSend(too_long.c_str(), 1, nullptr, 0, false));
    EXPECT_EQ(-201, kZZcbDri_MsgPost(too_long.c_str()));
    EXPECT_EQ(2, log_.Count("push msg to send err(-201)!!\r\n"));
    EXPECT_EQ(0, kZZcbDri_PendingCount());
    EXPECT_EQ(0, kZZcbDri_MsgPost(longest.c_str()));

    for (int i = 1; i < 128; ++i)
        ASSERT_EQ(0, kZZcbDri_MsgPost("<zvsper-dG1SetReq>{0}"));
    char answer[kZcbDriAnswerSize];
    EXPECT_EQ(-907, kZZcbDri_MsgSend("<zvsper-dOodCmdReq>{05:0000}", 5, answer, 1000, false));
    EXPECT_EQ(0, kZZcbDri_SlotState(5)) << "a refused request leaves no waiting slot";
    EXPECT_EQ(-907, kZZcbDri_MsgPost("<zvsper-dG1SetReq>{0}"));
    EXPECT_EQ(2, log_.Count("push msg to send err(-907)!!\r\n"));
}

// With no serial device a failed write counts as a try: the frame goes out three times,
// 164 ms apart, is dropped with a log, and its waiter learns it at once instead of
// waiting out its 10 s; meanwhile the port is tried at most once a second.
TEST_F(MsgDriverTest, WithoutAPortAFrameRunsOutOfTriesAndItsWaiterLearnsAtOnce)
{
    EXPECT_EQ(-101, kZZcbDri_Init("/nonexistent/zcb", Consume, true));
    kZZcbDri_SetReplySender(CaptureReply);
    uint8_t        seq                       = 0;
    std::string    frame                     = Request(kZcbMsg_dNetworkUpReq, seq);
    char           answer[kZcbDriAnswerSize] = {};
    const uint64_t start                     = kClock_NowMs();
    EXPECT_EQ(-999, kZZcbDri_MsgSend(frame.c_str(), seq, answer, 10000, false));
    EXPECT_EQ(490u, kClock_NowMs() - start) << "three writes 164 ms apart and the last wait";
    char text[64];
    snprintf(text, sizeof(text), "msg(%02x) send err(-999)!!\r\n", seq);
    EXPECT_EQ(3, log_.Count(text));
    snprintf(text, sizeof(text), "msg(%02x) dropped: it could not be written!!\r\n", seq);
    EXPECT_EQ(1, log_.Count(text));
    EXPECT_EQ(0, kZZcbDri_PendingCount());
    EXPECT_EQ(0, kZZcbDri_SlotState(seq));

    // A deferred reply waiting for such a frame completes at once, not after its 5 s.
    std::string second = Request(kZcbMsg_dClusterCmdReq, seq);
    ASSERT_EQ(0, kZZcbDri_MsgSend(second.c_str(), seq, gAsyncBuffer, 5000, true));
    Push(MakeReply(0x1234, kReplyJson, {{seq, 5000}}));
    const uint64_t pushed = kClock_NowMs();
    ASSERT_TRUE(RunUntil([] { return !gSeen.replies.empty(); }, 6000));
    EXPECT_LT(kClock_NowMs() - pushed, 600u);
    EXPECT_EQ(999, CodeOf(gSeen.replies[0]));

    // Ten seconds without a port: at most one open attempt per second.
    log_.Clear();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(0, kZZcbDri_MsgPost("<zvsper-dG1SetReq>{0}"));
    kWorker_RunFor(10000);
    int reopens = log_.Count("++++ kZZcbA_Uart_Reopen = -101\r\n");
    EXPECT_GE(reopens, 9);
    EXPECT_LE(reopens, 11);
    EXPECT_EQ(20, log_.Count("Z3MSG_SEND["));
    EXPECT_EQ(0, kZZcbDri_PendingCount());
}

// ---- the reader ----

TEST_F(MsgDriverTest, CoprocessorMarkerDiscardsTheWholeBurst)
{
    Start();
    const char *markers[] = {"Serial port error", "No such command", "Wrong number of args", "Arg out of range",
                             "Arg syntax error",  "Too long",        "Bad arg type",         "zvsper-bootloader-entry"};
    for (const char *marker : markers)
    {
        SCOPED_TRACE(marker);
        log_.Clear();
        const uint64_t probe_due = kClock_NowMs() + 500000;
        kZZcbDri_SetProbeDueMs(probe_due);
        std::string good = Frame(kZcbMsg_uJoinedNotify, 1);
        // One write, so that the frames and the marker arrive as one burst.
        sim_.InjectRaw(good + "\r\n" + marker + "\r\n" + good);
        ASSERT_TRUE(RunUntil([&] { return log_.Contains("ZGB-GW must to reboot(POS2)!!\n"); }));
        kWorker_RunFor(100);
        EXPECT_TRUE(gSeen.consumed.empty());
        EXPECT_EQ(probe_due, kZZcbDri_ProbeDueMs()) << "a discarded burst does not count as a sign of life";
    }
    // The same frames without a marker are taken, and put the probe off.
    sim_.InjectRaw(Frame(kZcbMsg_uJoinedNotify, 1));
    ASSERT_TRUE(RunUntil([] { return gSeen.consumed.size() == 1; }));
    EXPECT_EQ(kClock_NowMs() + kZcbDriProbeSilenceMs, kZZcbDri_ProbeDueMs());
}

TEST_F(MsgDriverTest, ABurstEndsWithAFrameOrThreeEmptyReadsAfterItsLastData)
{
    Start();
    const std::string frame = Frame(kZcbMsg_uJoinedNotify, 1);
    const std::string head  = frame.substr(0, 10);
    const std::string rest  = frame.substr(10);
    struct Case
    {
        const char *label;
        std::string first;      // written at t0
        std::string second;     // written at t0 + gap_ms (empty: nothing)
        uint64_t    gap_ms;
        size_t      frames;     // frames handed on in all
        uint64_t    first_by;   // the first is handed on before t0 + first_by ...
        uint64_t    first_from; // ... and not before t0 + first_from
    };
    const Case cases[] = {
        // A read that ends a frame (line ends aside) ends the burst at once.
        {"whole frame", frame, "", 0, 1, 3, 0},
        {"frame and line end", frame + "\r\n", "", 0, 1, 3, 0},
        // A frame still open waits for its rest: one burst, 4 ms later.
        {"frame in two pieces", head, rest, 4, 1, 9, 4},
        {"frame and the head of the next", frame + head, rest, 4, 2, 9, 4},
        // Data that ends no frame ends the burst 3 empty reads (6 ms) after it: the
        // frame after the garbage comes 10 ms later, in a burst of its own.
        {"garbage after a frame", frame + "\r\nzz", frame, 10, 2, 9, 6},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.label);
        kWorker_RunFor(100);
        gSeen                 = Seen{};
        const uint64_t t0     = kClock_NowMs();
        sim_.InjectRaw(c.first);
        if (!c.second.empty())
            sim_.InjectRaw(c.second, static_cast<uint32_t>(c.gap_ms));
        ASSERT_TRUE(RunUntil([&] { return gSeen.consumed.size() == c.frames; }));
        kWorker_RunFor(50);
        EXPECT_EQ(c.frames, gSeen.consumed.size());
        EXPECT_LT(gSeen.consumed_at[0], t0 + c.first_by);
        EXPECT_GE(gSeen.consumed_at[0], t0 + c.first_from);
    }
}

TEST_F(MsgDriverTest, ABurstCutAtItsLimitLosesNoFrame)
{
    Start();
    // More than two bursts' worth in one write: the frames the 4095-byte limit cuts are
    // finished by the next burst.
    std::string text;
    int         count = 0;
    while (text.size() < 3 * 4095)
        text += Frame(kZcbMsg_uJoinedNotify, static_cast<uint8_t>(count++ % 250));
    sim_.InjectRaw(text);
    ASSERT_TRUE(RunUntil([&] { return gSeen.consumed.size() == static_cast<size_t>(count); }));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(i % 250, gSeen.consumed[static_cast<size_t>(i)].seq) << "frame " << i;
}

TEST_F(MsgDriverTest, RawBurstsAreMirroredInTtsMode)
{
    Start();
    static std::vector<std::string> uploads;
    uploads.clear();
    kZZcbDri_SetUploadPost([](const char *text) { uploads.emplace_back(text); });
    sim_.InjectRaw("No such command\r\n");
    ASSERT_TRUE(RunUntil([&] { return log_.Contains("ZGB-GW must to reboot(POS2)!!\n"); }));
    EXPECT_TRUE(uploads.empty());
    kZZcbDri_SetTtsMode(1);
    sim_.InjectRaw("No such command\r\n");
    ASSERT_TRUE(RunUntil([&] { return !uploads.empty(); }));
    EXPECT_EQ("No such command\r\n", uploads[0]);
}

// ---- link probe ----

TEST_F(MsgDriverTest, LinkProbeGoesOutAfterThreeMinutesOfSilence)
{
    const uint64_t start = kClock_NowMs();
    Start();
    EXPECT_EQ(start + kZcbDriProbeSilenceMs, kZZcbDri_ProbeDueMs());
    kWorker_RunFor(kZcbDriProbeSilenceMs - 1);
    EXPECT_FALSE(log_.Contains("---> z3gw loop heart\n"));
    EXPECT_TRUE(sim_.Received().empty());
    ASSERT_TRUE(RunUntil([&] { return !sim_.Received().empty(); }));
    // Queued when due, picked and written at the sender's next tick.
    EXPECT_EQ(start + kZcbDriProbeSilenceMs + kZcbDriTickMs, sim_.Received().at(0).time_ms);
    EXPECT_EQ(1, log_.Count("---> z3gw loop heart\n"));
    EXPECT_EQ("<zvsper-dLocalInfoV2Req>{00:dce5}", sim_.Received().at(0).text);

    // Nobody waits for its answer: it reaches the consumer, and the burst puts the next
    // probe off.
    ASSERT_TRUE(RunUntil([] { return gSeen.consumed.size() == 1; }));
    EXPECT_EQ(kZcbMsg_uLocalInfoV2Ack, gSeen.consumed[0].msg_id);
    EXPECT_LE(kZZcbDri_ProbeDueMs(), kClock_NowMs() + kZcbDriProbeSilenceMs);
    EXPECT_GE(kZZcbDri_ProbeDueMs(), kClock_NowMs() + kZcbDriProbeSilenceMs - 10);
}

TEST_F(MsgDriverTest, LinkProbeIsWrittenOnceWhenNotAcknowledged)
{
    Start();
    sim_.SetWithholdLinkAcks(true);
    sim_.SetWithholdAnswers(true);
    kZZcbDri_SetProbeDueMs(kClock_NowMs() + 10);
    kWorker_RunFor(2000);
    EXPECT_EQ(1, Writes());
    EXPECT_EQ(0, kZZcbDri_PendingCount());
}

// ---- pending replies ----

TEST_F(MsgDriverTest, PendingReplyCompletesWith200OnePassAfterItsLastAnswer)
{
    Start();
    uint8_t     s1, s2;
    std::string f1 = Request(kZcbMsg_dWriteAttrReq, s1);
    std::string f2 = Request(kZcbMsg_dWriteAttrReq, s2);
    sim_.SetHandler(kZcbMsg_dWriteAttrReq, [](ZcbSim &sim, const ReceivedFrame &request) {
        sim.Answer(request, kZcbMsg_uWriteAttrAck, nullptr);
    });
    ASSERT_EQ(0, kZZcbDri_MsgSend(f1.c_str(), s1, gAsyncBuffer, 1000, true));
    ASSERT_EQ(0, kZZcbDri_MsgSend(f2.c_str(), s2, gAsyncBuffer, 1000, true));
    Push(MakeReply(0x3C4D, kReplyJson, {{s1, 1000}, {s2, 1000}}));

    ASSERT_TRUE(RunUntil([] { return gSeen.confirmations.size() == 2; }));
    const uint64_t last_answer = kClock_NowMs();
    EXPECT_TRUE(gSeen.replies.empty()) << "completed one pass after the last answer";
    ASSERT_TRUE(RunUntil([] { return !gSeen.replies.empty(); }));
    EXPECT_EQ(last_answer + kZcbDriTickMs, kClock_NowMs());
    EXPECT_EQ(0, kZZcbDri_ReplyCount());

    ASSERT_EQ(1u, gSeen.replies.size());
    EXPECT_EQ(200, CodeOf(gSeen.replies[0]));
    EXPECT_NE(std::string::npos, gSeen.replies[0].find("\n\t")) << "formatted JSON";
    EXPECT_NE(std::string::npos, gSeen.replies[0].find("\"data\"")) << "the rest of the reply is kept";
    for (const AttrBatch &batch : gSeen.confirmations)
    {
        EXPECT_EQ(0x3C4D, batch.short_addr);
        EXPECT_EQ(1, batch.direction);
        EXPECT_EQ(kZorvaMfgCode, batch.mfg_code);
        EXPECT_EQ(1, batch.entry_count);
        EXPECT_EQ(0x0006, batch.entries[0].cluster_id);
    }
    EXPECT_EQ(2, log_.Count("Get response seq(0x"));
    EXPECT_EQ(0, kZZcbDri_SlotState(s1)) << "an entry frees the slot it read";
    EXPECT_EQ(0, kZZcbDri_SlotState(s2));
}

// An entry not answered in time completes the reply with 203, exactly at its wait; its
// slot is free again, so a later frame with its number is delivered, not swallowed.
TEST_F(MsgDriverTest, PendingReplyCompletesWith203AndFreesTheSlotOfTheSilentEntry)
{
    Start();
    uint8_t     answered_seq, silent_seq;
    std::string answered = Request(kZcbMsg_dClusterCmdReq, answered_seq);
    std::string silent   = Request(kZcbMsg_dClusterCmdReq, silent_seq);
    sim_.SetHandler(kZcbMsg_dClusterCmdReq, [&](ZcbSim &sim, const ReceivedFrame &request) {
        if (request.seq == answered_seq)
            sim.Answer(request, kZcbMsg_uClusterCmdAck, nullptr);
    });
    ASSERT_EQ(0, kZZcbDri_MsgSend(answered.c_str(), answered_seq, gAsyncBuffer, 3000, true));
    ASSERT_EQ(0, kZZcbDri_MsgSend(silent.c_str(), silent_seq, gAsyncBuffer, 60000, true));
    const uint64_t pushed = kClock_NowMs();
    Push(MakeReply(0x1234, kReplyJson, {{answered_seq, 3000}, {silent_seq, 3000}}));

    ASSERT_TRUE(RunUntil([] { return gSeen.confirmations.size() == 1; }));
    kWorker_RunFor(pushed + 2999 - kClock_NowMs());
    EXPECT_EQ(1, kZZcbDri_ReplyCount());
    EXPECT_EQ(1, kZZcbDri_SlotState(silent_seq));
    ASSERT_TRUE(RunUntil([] { return !gSeen.replies.empty(); }));
    EXPECT_EQ(pushed + 3000, kClock_NowMs());
    EXPECT_EQ(203, CodeOf(gSeen.replies[0]));
    EXPECT_EQ(0, kZZcbDri_SlotState(silent_seq)) << "the timed-out entry freed its slot";

    // The device answers late (or an alarm carries the same number): it is delivered.
    sim_.SendFrame(kZcbMsg_uClusterCmdAck, [](SimWriter &w) { w.U8(0); }, silent_seq);
    sim_.SendFrame(kZcbMsg_uClusterCmdNotify, [](SimWriter &w) { w.U16(0x1234).U8(1).U16(0x0500); }, silent_seq);
    ASSERT_TRUE(RunUntil([] { return gSeen.consumed.size() == 2; }));
    EXPECT_EQ(kZcbMsg_uClusterCmdAck, gSeen.consumed[0].msg_id);
    EXPECT_EQ(kZcbMsg_uClusterCmdNotify, gSeen.consumed[1].msg_id);
}

// One command that sets two values (hue and saturation) registers two entries under its
// one sequence number: its answer settles both, long before their wait runs out; a
// refusal settles both as well.
TEST_F(MsgDriverTest, OneAnswerSettlesEveryEntryOfItsSequenceNumber)
{
    Start();
    struct Case
    {
        uint8_t status;
        int     code;
        size_t  confirmations;
    };
    for (const Case &c : {Case{0x00, 200, 2}, Case{0x86, 999, 0}})
    {
        SCOPED_TRACE(c.status);
        gSeen = Seen{};
        uint8_t     seq;
        std::string frame = Request(kZcbMsg_dClusterCmdReq, seq);
        sim_.SetHandler(kZcbMsg_dClusterCmdReq, [&](ZcbSim &sim, const ReceivedFrame &request) {
            sim.Answer(request, kZcbMsg_uClusterCmdAck, nullptr, c.status);
        });
        ASSERT_EQ(0, kZZcbDri_MsgSend(frame.c_str(), seq, gAsyncBuffer, 3000, true));
        PendingReply reply = MakeReply(0x1234, kReplyJson, {{seq, 3000}, {seq, 3000}});
        reply.entries[0].attr.cluster_id   = 0x0300;
        reply.entries[0].attr.attribute_id = 0x0000; // hue
        reply.entries[1].attr.cluster_id   = 0x0300;
        reply.entries[1].attr.attribute_id = 0x0001; // saturation
        const uint64_t pushed = kClock_NowMs();
        Push(reply);

        ASSERT_TRUE(RunUntil([] { return !gSeen.replies.empty(); }));
        EXPECT_LT(kClock_NowMs(), pushed + 1000) << "no entry waited for its deadline";
        EXPECT_EQ(c.code, CodeOf(gSeen.replies[0]));
        ASSERT_EQ(c.confirmations, gSeen.confirmations.size());
        for (size_t i = 0; i < c.confirmations; ++i)
        {
            EXPECT_EQ(0x0300, gSeen.confirmations[i].entries[0].cluster_id);
            EXPECT_EQ(i, gSeen.confirmations[i].entries[0].attribute_id) << "each entry's own value";
        }
        EXPECT_EQ(0, kZZcbDri_ReplyCount());
        EXPECT_EQ(0, kZZcbDri_SlotState(seq));
    }
}

// An asynchronous request with no entry reading it frees its slot at its own time-out.
TEST_F(MsgDriverTest, AsyncSlotFreesItselfAtItsTimeOut)
{
    Start();
    sim_.SetWithholdAnswers(true);
    uint8_t     seq;
    std::string frame = Request(kZcbMsg_dOodCmdReq, seq);
    strcpy(gAsyncBuffer, "untouched");
    ASSERT_EQ(0, kZZcbDri_MsgSend(frame.c_str(), seq, gAsyncBuffer, 300, true));
    EXPECT_EQ(1, kZZcbDri_SlotState(seq));
    EXPECT_EQ(0, kZZcbDri_MsgSend(frame.c_str(), seq, nullptr, 1000, true));
    EXPECT_EQ(1, kZZcbDri_SlotState(seq)) << "no buffer, no slot: the registered one stays";
    const uint64_t start = kClock_NowMs();
    ASSERT_TRUE(RunUntil([&] { return kZZcbDri_SlotState(seq) == 0; }));
    EXPECT_EQ(start + 300, kClock_NowMs());
    EXPECT_STREQ("untouched", gAsyncBuffer);

    // Answered but never read: freed at its time-out as well.
    ASSERT_EQ(0, kZZcbDri_MsgSend(frame.c_str(), seq, gAsyncBuffer, 300, true));
    kZZcbMsg_Parse(SimWriter(kZcbMsg_uOodCmdAck).U8(0).Finish(seq));
    EXPECT_EQ(2, kZZcbDri_SlotState(seq));
    EXPECT_STREQ("untouched", gAsyncBuffer);
    kZZcbMsg_Parse(SimWriter(kZcbMsg_uOodCmdAck).U8(0).Finish(seq));
    EXPECT_EQ(1, kZZcbDri_IncomingCount()) << "a second answer with the same number is no answer";
    ASSERT_TRUE(RunUntil([&] { return kZZcbDri_SlotState(seq) == 0; }));
}

// A device that refuses a deferred command: the entry completes with -304, its value
// is not fed back, and the reply says 999.
TEST_F(MsgDriverTest, NonZeroStatusIsNoSuccess)
{
    Start();
    struct Case
    {
        uint8_t status;
        int     code;
        size_t  confirmations;
    };
    for (const Case &c : {Case{0x86, 999, 0}, Case{0x01, 999, 0}, Case{0x00, 200, 1}})
    {
        SCOPED_TRACE(static_cast<int>(c.status));
        gSeen.replies.clear();
        gSeen.confirmations.clear();
        sim_.SetAnswerStatus(kZcbMsg_dClusterCmdReq, c.status);
        sim_.SetHandler(kZcbMsg_dClusterCmdReq, [](ZcbSim &sim, const ReceivedFrame &request) {
            sim.Answer(request, kZcbMsg_uClusterCmdAck, nullptr);
        });
        uint8_t     seq;
        std::string frame = Request(kZcbMsg_dClusterCmdReq, seq);
        ASSERT_EQ(0, kZZcbDri_MsgSend(frame.c_str(), seq, gAsyncBuffer, 3000, true));
        Push(MakeReply(0x1234, kReplyJson, {{seq, 3000}}));
        ASSERT_TRUE(RunUntil([] { return !gSeen.replies.empty(); }));
        EXPECT_EQ(c.code, CodeOf(gSeen.replies[0]));
        EXPECT_EQ(c.confirmations, gSeen.confirmations.size());
        EXPECT_EQ(0, kZZcbDri_SlotState(seq));
    }
}

TEST_F(MsgDriverTest, ReplyCodeFollowsTheResult)
{
    Start();
    struct Case
    {
        int32_t result;
        int     code;
    };
    for (const Case &c : {Case{0, 200}, Case{-202, 201}, Case{-201, 202}, Case{-2, 203}, Case{-304, 999},
                          Case{-5, 999}, Case{-999, 999}})
    {
        SCOPED_TRACE(c.result);
        gSeen.replies.clear();
        PendingReply reply = MakeReply(1, R"({"payload":{"id":"7"}})", {});
        reply.result       = c.result;
        Push(reply);
        ASSERT_TRUE(RunUntil([] { return !gSeen.replies.empty(); }));
        EXPECT_EQ(c.code, CodeOf(gSeen.replies[0]));
        EXPECT_NE(std::string::npos, gSeen.replies[0].find("\"id\""));
    }
}

TEST_F(MsgDriverTest, ReplyWithoutPayloadObjectGoesUnchanged)
{
    Start();
    for (const char *json : {R"({"info":{"method":"thing.topo.add"},"data":[1,2]})", R"({"payload":"text"})"})
    {
        SCOPED_TRACE(json);
        gSeen.replies.clear();
        PendingReply reply = MakeReply(1, json, {});
        reply.result       = -2;
        JsonPtr  original(cJSON_Parse(json));
        JsonText printed(cJSON_Print(original.get()));
        Push(reply);
        ASSERT_TRUE(RunUntil([] { return !gSeen.replies.empty(); }));
        EXPECT_EQ(std::string(printed.get()), gSeen.replies[0]);
    }
}

TEST_F(MsgDriverTest, FailedReplySendIsLogged)
{
    Start();
    gSeen.reply_result = 152;
    Push(MakeReply(1, kReplyJson, {}));
    ASSERT_TRUE(RunUntil([] { return kZZcbDri_ReplyCount() == 0; }));
    EXPECT_TRUE(log_.Contains("message rsp sent err(152)!!\r\n"));
}

TEST_F(MsgDriverTest, WithoutHooksWhatWouldBeSentIsLogged)
{
    Start();
    kZZcbDri_SetReplySender(nullptr);
    kZZcbDri_SetAttrUpdateHandler(nullptr);
    ASSERT_EQ(0, kZZcbDri_MsgSend("<zvsper-dOodCmdReq>{21:0000}", 0x21, gAsyncBuffer, 100, true));
    const uint8_t accepted[] = {0x00}; // the device's own status, first in the data
    kZZcbMsg_Parse(SimWriter(kZcbMsg_uOodCmdAck).U8(0).U16(0x4242).U8(0).U8(0xFE).Bytes(accepted, 1).Finish(0x21));
    Push(MakeReply(0x4242, kReplyJson, {{0x21, 100}}));
    ASSERT_TRUE(RunUntil([] { return kZZcbDri_ReplyCount() == 0; }));
    EXPECT_TRUE(log_.Contains("short(4242)"));
    EXPECT_TRUE(log_.Contains("\"code\":\t200"));
}

// ---- the workers ----

TEST_F(MsgDriverTest, StartRequestAnswerUnsolicitedAndStop)
{
    Start();
    for (const char *line : {"Z3GW sevice station message access Task Started.\n",
                             "ZCB driver Message Incoming Handle Task Started.\n",
                             "ZCB driver Message Monitor Task Started.\n", "ZCB driver Message Sent Task Started.\n"})
        EXPECT_TRUE(log_.Contains(line)) << line;

    uint8_t     seq                       = 0;
    std::string frame                     = Request(kZcbMsg_dLocalInfoV2Req, seq);
    char        answer[kZcbDriAnswerSize] = {};
    ASSERT_EQ(0, kZZcbDri_MsgSend(frame.c_str(), seq, answer, 1000, false));
    EXPECT_EQ(0, strncmp(answer, "00:1a2b:", 8));

    sim_.SendFrame(kZcbMsg_uDevAnnounceNotify, [](SimWriter &w) { w.U16(0x3C4D); });
    ASSERT_TRUE(RunUntil([] { return gSeen.consumed.size() == 1; }));
    EXPECT_EQ(kZcbMsg_uDevAnnounceNotify, gSeen.consumed[0].msg_id);

    Push(MakeReply(1, kReplyJson, {}));
    ASSERT_TRUE(RunUntil([] { return gSeen.replies.size() == 1; }));

    EXPECT_EQ(0, kZZcbDri_Deinit());
    for (const char *line : {"ZCB driver Message Incoming Handle Task exit.\n", "ZCB driver Message Monitor Task exit.\n",
                             "ZCB driver Message Sent Task exit.\n"})
        EXPECT_TRUE(log_.Contains(line)) << line;
    EXPECT_FALSE(log_.Contains("Z3GW sevice station message access Task exit.\n"))
        << "the reply worker outlives a deinit";
    EXPECT_FALSE(kZZcbA_Uart_IsOpen());
    EXPECT_EQ(1, kWorker_RegisteredCount() - (sim_.Running() ? 1 : 0)) << "only the reply worker runs on";
}

// An idle driver blocks: no worker ticks while nothing happens, until the probe is due.
TEST_F(MsgDriverTest, IdleDriverRunsNoTicksUntilTheProbe)
{
    Start();
    kWorker_RunFor(1000); // start-up settles
    const uint64_t ticks = kZZcbDri_WorkerTicks();
    kWorker_RunFor(kZcbDriProbeSilenceMs - 2000);
    EXPECT_EQ(ticks, kZZcbDri_WorkerTicks()) << "nothing to do, nothing run";
    ASSERT_TRUE(RunUntil([&] { return kZZcbDri_WorkerTicks() > ticks; }, 2000));
    EXPECT_TRUE(log_.Contains("---> z3gw loop heart\n"));
}

TEST_F(MsgDriverTest, DeinitAndInitAgain)
{
    Start();
    EXPECT_EQ(0, kZZcbDri_Deinit());
    EXPECT_EQ(0, kZZcbDri_Init(sim_.SlavePath().c_str(), Consume, true));
    uint8_t     seq                       = 0;
    std::string frame                     = Request(kZcbMsg_dNetworkUpReq, seq);
    char        answer[kZcbDriAnswerSize] = {};
    EXPECT_EQ(0, kZZcbDri_MsgSend(frame.c_str(), seq, answer, 1000, false));
    EXPECT_EQ(0, strncmp(answer, "00:", 3));
    EXPECT_EQ(1, log_.Count("Z3GW sevice station message access Task Started.\n"));
    EXPECT_EQ(2, log_.Count("ZCB driver Message Sent Task Started.\n"));
}

TEST_F(MsgDriverTest, InitWithAMissingPortStillStartsTheWorkers)
{
    EXPECT_EQ(-101, kZZcbDri_Init("/nonexistent/zcb", Consume, true));
    EXPECT_TRUE(log_.Contains("Zcb Adaptor Init failed(-101)!!\r\n"));
    EXPECT_TRUE(log_.Contains("ZCB driver Message Monitor Task Started.\n"));
    EXPECT_TRUE(log_.Contains("ZCB driver Message Sent Task Started.\n"));
    EXPECT_EQ(4, kWorker_RegisteredCount());
    EXPECT_EQ(0, kZZcbDri_Deinit());
}

} // namespace
