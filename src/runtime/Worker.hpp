// Worker runner: every worker thread of the daemon is a WorkerRunner around a
// one-tick function.
//
// A worker tells its runner what it needs through next_due(): the clock time
// (kClock_NowMs) at which its next tick is due.
//   - at or before now: it has work. The runner ticks it and then waits the worker's
//     tick period (its specified 1-2 ms, 20 ms, 100 ms ...) before asking again, so a
//     busy worker keeps its specified pace;
//   - later: it sleeps until then, or until Wake();
//   - kWorkerIdle: it sleeps until Wake().
// Producers call Wake() after giving a worker something to do; the runner reads its
// wake count before asking next_due(), so a wake that lands while the worker decides to
// sleep is never lost. A tick never sleeps inside itself.
//
// On the real clock each started worker is a std::jthread. On driven time (tests, see
// Clock.hpp) Start() makes no thread: it registers the worker with the pump below, and
// the test's own thread runs the ticks, moving the clock from one due moment to the
// next. A synchronous wait inside the system (a request waiting for its answer) pumps
// the other workers the same way, so a whole exchange with the in-process simulated
// coprocessor runs in one thread with no sleep. Rule for the system's code: never wait
// for an answer while holding a lock that another worker's tick takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

constexpr uint64_t kWorkerIdle = UINT64_MAX;

struct WorkerPlan
{
    std::string name;
    // Pause after each tick while the worker has work (at least 1 ms).
    uint32_t tick_ms = 1;
    // One iteration. Never sleeps; may block only on a bounded wait for an answer.
    std::function<void()> tick;
    // The clock time of the next tick (see above); null means always due.
    std::function<uint64_t()> next_due;
    // Real clock only, optional: blocks until the worker may have work, returning early
    // when `wake_fd` turns readable (Wake and Stop write to it) or after timeout_ms
    // (-1: no limit). The serial reader polls its port here. Default: a condition wait.
    std::function<void(int wake_fd, int timeout_ms)> idle_wait;
    // Run on the worker's own thread (or by the pump) when it starts and when it ends.
    std::function<void()> on_start;
    std::function<void()> on_exit;
};

class WorkerRunner
{
public:
    WorkerRunner() = default;
    ~WorkerRunner();
    WorkerRunner(const WorkerRunner &)            = delete;
    WorkerRunner &operator=(const WorkerRunner &) = delete;

    // Starts the worker unless it runs: a thread on the real clock, a pump registration
    // on driven time. 0, or -909 when the thread cannot be created.
    int32_t Start(WorkerPlan plan);
    // Asks the worker to stop and waits up to bound_ms for it to end. 0 when it ended
    // (or never ran); -909 when it did not end in time: the thread is then left to end
    // by itself and the runner can be started again. The default outlasts the longest
    // tick a worker may run: one device request (2 s) and some.
    int32_t Stop(uint32_t bound_ms = kStopBoundMs);
    static constexpr uint32_t kStopBoundMs = 3000;
    // Ends an idle wait at once (no effect on driven time, where the pump asks next_due).
    void Wake();

    bool        Running() const { return running_.load(); }
    uint64_t    Ticks() const { return ticks_.load(); }
    const std::string &Name() const { return plan_.name; }

private:
    friend struct WorkerPump;

    void     ThreadMain(std::stop_token stop);
    uint64_t DueNow() const;
    void     IdleWait(const std::stop_token &stop, int wake_fd, uint64_t seen_wakes, uint64_t due);
    void     PauseTick(const std::stop_token &stop);

    WorkerPlan              plan_;
    std::atomic<bool>       running_{false};
    std::atomic<uint64_t>   ticks_{0};
    std::mutex              mutex_;
    std::condition_variable cv_;
    uint64_t                wakes_ = 0;  // guarded by mutex_
    bool                    ended_ = false;
    bool                    detached_ = false; // a thread that did not stop in time was left to end
    int                     wake_fd_ = -1; // guarded by mutex_: producers' Wake races Start and Stop
    std::jthread            thread_;

    // Driven time only (guarded by the pump's lock).
    bool     busy_      = false;
    uint64_t last_tick_ = 0;
    bool     ticked_    = false;
};

// ---- the pump: driven time only, called from the test's thread ----

// Runs what is due at the earliest moment up to `limit_ms` (clock time): advances the
// clock to that moment and ticks every worker due then, in start order (a worker whose
// tick is on the stack above is skipped). False, with the clock unchanged, when nothing
// is due up to the limit.
bool kWorker_RunNext(uint64_t limit_ms);
// Runs everything due within `ms` from now, then leaves the clock at now + ms.
void kWorker_RunFor(uint64_t ms);
// Runs until `done` holds, or until the clock reaches now + timeout_ms (where it is
// then left). True when `done` held.
bool kWorker_RunUntil(const std::function<bool()> &done, uint64_t timeout_ms);
// The same with an absolute clock deadline.
bool kWorker_RunUntilTime(const std::function<bool()> &done, uint64_t deadline_ms);
// Runs everything due within `max_ms` from now, leaving the clock at the last tick run.
// True when every worker is then idle (nothing due at any time, only wakes).
bool kWorker_RunUntilIdle(uint64_t max_ms);
// Number of workers registered with the pump (tests check that deinit stops them all).
int32_t kWorker_RegisteredCount();
