// The intake: texts in, queued thing messages or clean refusals out; the CCU's
// 128-message share and the debugger's own, and what happens beyond them; the wire
// topic split; the fuzz corpus replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/IntakeChecks.hpp"
#include "ccu/ThingIntake.hpp"
#include "runtime/Log.hpp"
#include "support/TestSupport.hpp"

namespace {

// Resets before and after each test, so the shared queue, the drop counter and the wake hook carry
// nothing from one test to the next.
class ThingIntakeTest : public ::testing::Test
{
protected:
    void SetUp() override { kZ3CCUS_IntakeReset(); }
    void TearDown() override { kZ3CCUS_IntakeReset(); }

    // A valid property-get request whose msgId is n as decimal text, so popped messages can be
    // matched to what was sent.
    static std::string Request(int n)
    {
        return R"({"info":{"msgtype":"/thing/service/property/get","productCode":"gateway_2",)"
               R"("deviceCode":"00124B0012345678"},"payload":{"msgId":")" +
               std::to_string(n) + R"(","version":"1.0","params":{"name":""},"method":"thing.service.property.get"}})";
    }
};

TEST_F(ThingIntakeTest, QueuesARequestWithItsSource)
{
    int wakes = 0;
    // The hook runs once for each message queued, which is how a consumer learns there is work to
    // do.
    kZ3CCUS_SetIncomingWake([&] { ++wakes; });
    // Both the C-string and the std::string forms of kZ3CCUS_Intake are used and queue alike.
    ASSERT_EQ(0, kZ3CCUS_Intake(Request(7).c_str(), kSourceCcu));
    ASSERT_EQ(0, kZ3CCUS_Intake(Request(8), kSourceDebugger));
    EXPECT_EQ(2, kZ3CCUS_IncomingCount());
    EXPECT_EQ(2, wakes);

    ThingMessage m;
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(m));
    EXPECT_STREQ("7", m.msgId);
    EXPECT_EQ(kSourceCcu, m.source);
    EXPECT_EQ(1, m.is_request);
    ASSERT_TRUE(m.params);
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(m));
    EXPECT_STREQ("8", m.msgId);
    EXPECT_EQ(kSourceDebugger, m.source);
    // -900 means the queue is empty. The two messages come out in the order they went in.
    EXPECT_EQ(-900, kZ3CCUS_PopThingMessage(m));
}

TEST_F(ThingIntakeTest, RefusalsQueueNothing)
{
    LogCapture log;
    // A null text gives -200 before any parsing. Parser refusals pass through with their own
    // codes, and none of them is queued.
    EXPECT_EQ(-200, kZ3CCUS_Intake(static_cast<const char *>(nullptr), kSourceCcu));
    EXPECT_EQ(-302, kZ3CCUS_Intake("{not json", kSourceCcu));
    EXPECT_EQ(-302, kZ3CCUS_Intake("null", kSourceCcu));
    EXPECT_EQ(-301, kZ3CCUS_Intake(R"({"payload":{}})", kSourceCcu));
    EXPECT_EQ(-301, kZ3CCUS_Intake(R"({"info":{}})", kSourceCcu));
    EXPECT_EQ(-302, kZ3CCUS_Intake(R"({"info":{"deviceCode":12},"payload":{}})", kSourceCcu));
    EXPECT_EQ(0, kZ3CCUS_IncomingCount());
    EXPECT_TRUE(log.Contains("envelope refused(-302)"));
    EXPECT_TRUE(log.Contains("envelope refused(-301)"));
}

// Refusals are the peer's doing: a flood of them writes a burst of lines, not one each.
TEST_F(ThingIntakeTest, AFloodOfRefusalsIsLoggedAsABurst)
{
    LogCapture log;
    // Each of the 500 rounds sends one refusal of each kind. Each kind is logged only
    // LogFloodGate::kBurst times in all.
    for (int i = 0; i < 500; ++i)
    {
        EXPECT_EQ(-302, kZ3CCUS_Intake("{not json", kSourceCcu));
        EXPECT_EQ(-302, kZ3CCUS_IntakeWire("no topic at all", kSourceDebugger));
    }
    EXPECT_EQ(static_cast<int>(LogFloodGate::kBurst), log.Count("envelope refused(-302)"));
    EXPECT_EQ(static_cast<int>(LogFloodGate::kBurst), log.Count("message without topic separator dropped"));
    // "{not json" is 9 bytes. The first line logged shows the running drop count, which is 1.
    EXPECT_TRUE(log.Contains("envelope refused(-302), 9 bytes dropped (1 so far)"));
    EXPECT_EQ(0, kZ3CCUS_IncomingCount());
}

TEST_F(ThingIntakeTest, WireMessagesLoseTheirTopic)
{
    // Only the text after the first bar is parsed, and the topic is discarded.
    EXPECT_EQ(0, kZ3CCUS_IntakeWire("00124B0012345678|" + Request(1), kSourceCcu));
    EXPECT_EQ(-302, kZ3CCUS_IntakeWire(Request(2), kSourceCcu)) << "no bar: dropped";
    EXPECT_EQ(-302, kZ3CCUS_IntakeWire("00124B0012345678|not json", kSourceCcu));
    EXPECT_EQ(1, kZ3CCUS_IncomingCount());
}

// The queue holds 128 messages, so of 1000 sends, 872 return -901 at once and are counted as
// dropped. Drops 1, 100, 200 and so on up to 800 are logged, which makes 9 lines.
TEST_F(ThingIntakeTest, AFloodBeyondTheQueueIsDroppedWithoutWaiting)
{
    LogCapture log;
    constexpr int kSent   = 1000;
    int           refused = 0;
    for (int i = 0; i < kSent; ++i)
    {
        int32_t rc = kZ3CCUS_Intake(Request(i), kSourceCcu);
        if (rc == -901)
            ++refused;
        else
            EXPECT_EQ(0, rc);
    }
    EXPECT_EQ(kIncomingQueueCapacity, kZ3CCUS_IncomingCount());
    EXPECT_EQ(kSent - kIncomingQueueCapacity, refused);
    EXPECT_EQ(static_cast<uint64_t>(refused), kZ3CCUS_IntakeDropped());
    // The first drop and every hundredth are logged with the running count.
    EXPECT_TRUE(log.Contains("incoming queue full(128), message dropped (1 so far)!!"));
    EXPECT_TRUE(log.Contains("(800 so far)"));
    EXPECT_EQ(9, log.Count("incoming queue full(128)"));

    // The oldest messages are kept; room made by the consumer is used again.
    ThingMessage m;
    // The queue refuses new messages when full and never overwrites old ones, so "0" comes out
    // first. The slot freed by this pop takes the next message.
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(m));
    EXPECT_STREQ("0", m.msgId);
    EXPECT_EQ(0, kZ3CCUS_Intake(Request(5000), kSourceCcu));
    EXPECT_EQ(kIncomingQueueCapacity, kZ3CCUS_IncomingCount());
}

TEST_F(ThingIntakeTest, ARequestWithMembersOfTheWrongTypeIsQueuedToBeRefused)
{
    const std::string text = R"({"info":{"msgtype":"/thing/service/property/set","productCode":"gateway_2",)"
                             R"("deviceCode":"00124B0012345678"},"payload":{"msgId":"9","params":["name"],)"
                             R"("method":"thing.service.property.set"}})";
    // Intake returns 0 because the malformed request is queued so that it can be answered. The
    // -201 shows only as the malformed flag.
    ASSERT_EQ(0, kZ3CCUS_Intake(text, kSourceCcu));
    ASSERT_EQ(1, kZ3CCUS_IncomingCount());
    ThingMessage m;
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(m));
    EXPECT_TRUE(m.malformed);
    EXPECT_STREQ("9", m.msgId);
    EXPECT_FALSE(m.params);
    ASSERT_EQ(0, kZ3CCUS_Intake(Request(10), kSourceCcu));
    ASSERT_EQ(0, kZ3CCUS_PopThingMessage(m));
    // A well-formed request popped into the same record is not flagged, so the flag does not carry
    // over.
    EXPECT_FALSE(m.malformed);
}

// The debugger's messages have a share of their own: its flood fills only that share,
// and the consumer takes from both in turn.
TEST_F(ThingIntakeTest, TheDebuggerHasItsOwnShareAndTheSharesTakeTurns)
{
    // The debugger's share is 32 (as the log line below shows), so 368 of its 400 sends are
    // refused. Its flood leaves the CCU's 128 slots untouched.
    LogCapture log;
    int        refused = 0;
    for (int i = 0; i < 400; ++i)
    {
        int32_t rc = kZ3CCUS_Intake(Request(1000 + i), kSourceDebugger);
        if (rc == -901)
            ++refused;
        else
            EXPECT_EQ(0, rc);
    }
    EXPECT_EQ(400 - kDebuggerQueueShare, refused);
    EXPECT_TRUE(log.Contains("incoming queue full(32), message dropped (1 so far)!!"));
    for (int i = 0; i < kIncomingQueueCapacity; ++i)
        ASSERT_EQ(0, kZ3CCUS_Intake(Request(i), i % 2 == 0 ? kSourceCcu : kSourceBoth)) << "CCU request " << i;
    EXPECT_EQ(-901, kZ3CCUS_Intake(Request(5000), kSourceCcu)) << "the CCU's own share is full now";
    EXPECT_EQ(kIncomingQueueCapacity + kDebuggerQueueShare, kZ3CCUS_IncomingCount());

    // In turn while both have messages, then the CCU's rest in order.
    std::vector<std::string> order;
    ThingMessage             m;
    while (kZ3CCUS_PopThingMessage(m) == 0)
        order.push_back(m.msgId);
    ASSERT_EQ(static_cast<size_t>(kIncomingQueueCapacity + kDebuggerQueueShare), order.size());
    // While both shares have messages, the pops alternate, CCU first: order[0] is "0", order[1] is
    // "1000", and so on up to index 63.
    for (int i = 0; i < kDebuggerQueueShare; ++i)
    {
        EXPECT_EQ(std::to_string(i), order[2 * i]);
        EXPECT_EQ(std::to_string(1000 + i), order[2 * i + 1]);
    }
    // After the debugger's 32 are gone, CCU message i sits at index 32 + i. For example, message
    // 32 is at index 64.
    for (int i = kDebuggerQueueShare; i < kIncomingQueueCapacity; ++i)
        EXPECT_EQ(std::to_string(i), order[kDebuggerQueueShare + i]);
}

TEST_F(ThingIntakeTest, ResetEmptiesTheQueueAndForgetsTheHook)
{
    int wakes = 0;
    kZ3CCUS_SetIncomingWake([&] { ++wakes; });
    ASSERT_EQ(0, kZ3CCUS_Intake(Request(1), kSourceCcu));
    kZ3CCUS_IntakeReset();
    EXPECT_EQ(0, kZ3CCUS_IncomingCount());
    EXPECT_EQ(0u, kZ3CCUS_IntakeDropped());
    ASSERT_EQ(0, kZ3CCUS_Intake(Request(2), kSourceCcu));
    // The count stays at 1 because the reset also removed the hook.
    EXPECT_EQ(1, wakes);
}

// Every input the intake fuzzer kept, or that once broke something, stays checked.
TEST_F(ThingIntakeTest, FuzzCorpusKeepsItsProperties)
{
    namespace fs = std::filesystem;
    // Each file is fed to CheckIntake, which returns an empty string when all its properties hold
    // or a description of the failure otherwise.
    fs::path dir = fs::path(Z3_SOURCE_DIR) / "fuzz" / "corpus" / "intake";
    int      files = 0;
    for (const auto &entry : fs::directory_iterator(dir))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string   data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string   failure =
            intakefuzz::CheckIntake(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        EXPECT_EQ("", failure) << entry.path();
        ++files;
    }
    // Requiring at least ten files keeps an empty or misplaced corpus directory from passing
    // unnoticed.
    EXPECT_GE(files, 10);
}

} // namespace
