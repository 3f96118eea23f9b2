// Worker runner and driven-time pump: pace, deadlines, wakes, nested waits, stop bounds.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/Clock.hpp"
#include "runtime/Worker.hpp"

namespace {

// The fixture runs each test on the driven clock with two runners. TearDown stops both, including
// one that was never started, and checks that no worker is still registered before real time
// returns.
class DrivenWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override { kClock_Drive(); }
    void TearDown() override
    {
        for (WorkerRunner *w : {&a_, &b_})
            w->Stop();
        EXPECT_EQ(0, kWorker_RegisteredCount());
        kClock_UseReal();
    }
    WorkerRunner a_, b_;
};

TEST_F(DrivenWorkerTest, BusyWorkerKeepsItsTickPaceAndIdleWorkerNeverRuns)
{
    int                   work = 5;
    std::vector<uint64_t> at;
    WorkerPlan            plan;
    plan.name     = "busy";
    plan.tick_ms  = 100;
    plan.tick     = [&] { at.push_back(kClock_NowMs()), --work; };
    // A next_due of 0 means due now and kWorkerIdle means nothing to do. Even with work always
    // pending, the pump spaces ticks tick_ms apart: start, +100, and so on up to +400.
    plan.next_due = [&] { return work > 0 ? 0 : kWorkerIdle; };
    ASSERT_EQ(0, a_.Start(plan));

    const uint64_t start = kClock_NowMs();
    EXPECT_TRUE(kWorker_RunUntilIdle(10000));
    ASSERT_EQ(5u, at.size());
    for (size_t i = 0; i < at.size(); ++i)
        EXPECT_EQ(start + 100 * i, at[i]) << i;
    // Idle: the clock is left at the last tick, not run on to the limit.
    EXPECT_EQ(start + 400, kClock_NowMs());
    // Once the worker is idle it is never ticked again, however long the pump runs.
    kWorker_RunFor(5000);
    EXPECT_EQ(5u, a_.Ticks());
}

TEST_F(DrivenWorkerTest, DeadlineWorkerRunsAtItsDeadlineInStartOrder)
{
    const uint64_t           start = kClock_NowMs();
    // The first worker becomes due at start+3000 and goes idle after its single tick.
    uint64_t                 due   = start + 3000;
    std::vector<std::string> order;
    WorkerPlan               first;
    first.name     = "deadline";
    first.tick     = [&] { order.push_back("deadline@" + std::to_string(kClock_NowMs() - start)), due = kWorkerIdle; };
    first.next_due = [&] { return due; };
    WorkerPlan second;
    second.name     = "same-time";
    second.tick     = [&] { order.push_back("same@" + std::to_string(kClock_NowMs() - start)); };
    bool second_done = false;
    second.next_due  = [&] { return second_done ? kWorkerIdle : start + 3000; };
    second.tick      = [&] { order.push_back("same@" + std::to_string(kClock_NowMs() - start)), second_done = true; };
    ASSERT_EQ(0, a_.Start(first));
    ASSERT_EQ(0, b_.Start(second));

    // A limit before the earliest deadline runs nothing and leaves the clock where it was.
    EXPECT_FALSE(kWorker_RunNext(start + 2999)); // nothing due yet: the clock stays
    EXPECT_EQ(start, kClock_NowMs());
    EXPECT_TRUE(kWorker_RunNext(start + 5000));
    // Both workers are due at 3000, and the one started first runs first.
    EXPECT_EQ((std::vector<std::string>{"deadline@3000", "same@3000"}), order);
}

TEST_F(DrivenWorkerTest, RunUntilStopsWhenDoneOrAtTheDeadline)
{
    int        count = 0;
    WorkerPlan plan;
    plan.name    = "counter";
    plan.tick_ms = 2;
    plan.tick    = [&] { ++count; };
    ASSERT_EQ(0, a_.Start(plan));

    const uint64_t start = kClock_NowMs();
    // Ticks come every 2 ms from the start, so the tenth lands at start+18 (0, 2, ..., 18) and the
    // clock stops there.
    EXPECT_TRUE(kWorker_RunUntil([&] { return count == 10; }, 1000));
    EXPECT_EQ(start + 18, kClock_NowMs());
    // A condition that is never met runs 50 ms past start+18 and returns false at start+68.
    EXPECT_FALSE(kWorker_RunUntil([] { return false; }, 50));
    EXPECT_EQ(start + 68, kClock_NowMs());
}

// A tick that waits for an answer pumps the others, never itself.
TEST_F(DrivenWorkerTest, NestedWaitPumpsOtherWorkersButNotItself)
{
    bool       answered   = false;
    int        asker_runs = 0;
    int        nested     = 0;
    WorkerPlan asker;
    asker.name     = "asker";
    asker.tick     = [&] {
        ++asker_runs;
        if (asker_runs > 1)
            ++nested;
        // The nested wait moves the clock to answer_at and runs the answerer. The asker is not
        // re-entered, so asker_runs stays 1 and nested stays 0.
        EXPECT_TRUE(kWorker_RunUntil([&] { return answered; }, 500));
    };
    asker.next_due = [&] { return asker_runs == 0 ? 0 : kWorkerIdle; };
    const uint64_t answer_at = kClock_NowMs() + 40;
    WorkerPlan     answerer;
    answerer.name     = "answerer";
    answerer.tick     = [&] { answered = true; };
    answerer.next_due = [&] { return answered ? kWorkerIdle : answer_at; };
    ASSERT_EQ(0, a_.Start(asker));
    ASSERT_EQ(0, b_.Start(answerer));

    EXPECT_TRUE(kWorker_RunUntilIdle(1000));
    EXPECT_TRUE(answered);
    EXPECT_EQ(1, asker_runs);
    EXPECT_EQ(0, nested);
    // The clock ends at the answer time, because nothing was due after it.
    EXPECT_EQ(answer_at, kClock_NowMs());
}

TEST_F(DrivenWorkerTest, StoppedWorkerLeavesThePump)
{
    int        count = 0;
    WorkerPlan plan;
    plan.name = "stopper";
    plan.tick = [&] {
        if (++count == 3)
            a_.Stop(); // from its own tick
    };
    ASSERT_EQ(0, a_.Start(plan));
    EXPECT_TRUE(kWorker_RunUntilIdle(100));
    EXPECT_EQ(3, count);
    EXPECT_FALSE(a_.Running());
}

TEST(DrivenClockTest, DrivenReadingsMoveOnlyWhenAdvancedAndRandomIsRepeatable)
{
    kClock_Drive(5000, 1767225600000ULL);
    EXPECT_EQ(5000u, kClock_NowMs());
    // Uptime follows the driven clock in whole seconds: 2500 ms more takes it from 100 to 102.
    EXPECT_EQ(100, kClock_UptimeS());
    std::vector<uint32_t> first;
    for (int i = 0; i < 5; ++i)
        first.push_back(kClock_Random(60000));
    kClock_Advance(2500);
    EXPECT_EQ(7500u, kClock_NowMs());
    EXPECT_EQ(1767225602500ULL, kClock_WallMs());
    EXPECT_EQ(102, kClock_UptimeS());
    // AdvanceTo a time earlier than now leaves the clock at 7500.
    kClock_AdvanceTo(7000); // never backwards
    EXPECT_EQ(7500u, kClock_NowMs());

    // Driving the clock again restarts the random sequence, so the same five draws repeat.
    kClock_Drive(5000);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(first[i], kClock_Random(60000)) << i;
    kClock_UseReal();
    EXPECT_FALSE(kClock_IsDriven());
}

// ---- real threads: the runner's own subject is blocking and waking ----

TEST(RealWorkerTest, IdleWorkerBlocksUntilWokenAndStopsWithinItsBound)
{
    // This test needs the real clock, so a driven clock left over from an earlier test fails it
    // here.
    ASSERT_FALSE(kClock_IsDriven());
    std::atomic<int> pending{0};
    std::atomic<int> done{0};
    WorkerRunner     runner;
    WorkerPlan       plan;
    plan.name     = "real-idle";
    plan.tick_ms  = 2;
    plan.tick     = [&] { pending.fetch_sub(1), done.fetch_add(1); };
    plan.next_due = [&] { return pending.load() > 0 ? 0 : kWorkerIdle; };
    ASSERT_EQ(0, runner.Start(plan));

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // With nothing pending the worker waits to be woken instead of ticking every 2 ms, so no tick
    // happens in 50 ms.
    EXPECT_EQ(0u, runner.Ticks()); // blocked, not polling

    pending.store(3);
    runner.Wake();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The ten-second real-time bound only keeps a failing run from hanging.
    while (done.load() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(3, done.load());
    EXPECT_EQ(0, runner.Stop(5000));
    EXPECT_FALSE(runner.Running());
}

TEST(RealWorkerTest, CustomIdleWaitIsEndedByStop)
{
    WorkerRunner runner;
    WorkerPlan   plan;
    plan.name      = "real-poll";
    plan.tick      = [] {};
    plan.next_due  = [] { return kWorkerIdle; };
    // The custom idle_wait blocks in poll on the wake descriptor. Stop returning 0 within its
    // bound shows the stop reaches that wait.
    plan.idle_wait = [](int wake_fd, int timeout_ms) {
        struct pollfd pfd{wake_fd, POLLIN, 0};
        poll(&pfd, 1, timeout_ms);
    };
    ASSERT_EQ(0, runner.Start(plan));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, runner.Stop(5000));
}

// Producers wake a worker from their own threads while its owner stops and starts it.
// A wake must never write into the descriptor a stop just closed: the number is handed
// to the next file opened, here one end of a socket pair whose other end would then
// receive the stray wake.
TEST(RealWorkerTest, WakesRacingStopNeverReachAClosedDescriptor)
{
    WorkerRunner runner;
    WorkerPlan   plan;
    plan.name      = "real-wake-stop";
    plan.tick      = [] {};
    plan.next_due  = [] { return kWorkerIdle; };
    plan.idle_wait = [](int wake_fd, int timeout_ms) {
        struct pollfd pfd{wake_fd, POLLIN, 0};
        poll(&pfd, 1, timeout_ms);
    };
    std::atomic<bool> producing{true};
    // The producer calls Wake in a tight loop from its own thread for the whole test.
    std::thread       producer([&] {
        while (producing.load())
            runner.Wake();
    });
    int stray = 0;
    for (int round = 0; round < 100; ++round)
    {
        ASSERT_EQ(0, runner.Start(plan)) << round;
        ASSERT_EQ(0, runner.Stop(5000)) << round;
        int pair[2];
        // Opened right after the stop, the socket pair can take the descriptor numbers the runner
        // just closed. A stray wake sent to such a number would make pair[1] readable.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair));
        // The pause gives a racing Wake time to land before the non-blocking read checks for it.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        char byte;
        if (read(pair[1], &byte, 1) > 0)
            ++stray;
        close(pair[0]);
        close(pair[1]);
    }
    producing.store(false);
    producer.join();
    EXPECT_EQ(0, stray);
}

TEST(RealWorkerTest, StuckTickGivesMinus909AtTheBound)
{
    // Both the flag and the runner are static because the stuck tick is still using them after
    // Stop gives up.
    static std::atomic<bool> release{false};
    static WorkerRunner      runner; // outlives the detached thread
    WorkerPlan        plan;
    plan.name = "real-stuck";
    plan.tick = [] {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ASSERT_EQ(0, runner.Start(plan));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Stop waits only 30 ms for the stuck tick and returns -909. Setting the flag afterwards lets
    // the thread finish.
    EXPECT_EQ(-909, runner.Stop(30));
    release.store(true);
}

} // namespace
