// Worker runner and the driven-time pump: see Worker.hpp.
#include "runtime/Worker.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"

struct WorkerPump
{
    std::mutex                  mutex;
    std::vector<WorkerRunner *> workers; // in start order

    bool Registered(WorkerRunner *w) const { return std::find(workers.begin(), workers.end(), w) != workers.end(); }

    // When the worker's next tick may run: kWorkerIdle when it waits for a wake.
    static uint64_t NextRun(WorkerRunner *w, uint64_t due)
    {
        if (due == kWorkerIdle)
            return kWorkerIdle;
        uint64_t earliest = w->ticked_ ? w->last_tick_ + w->plan_.tick_ms : 0;
        return std::max(due, earliest);
    }

    std::vector<WorkerRunner *> Snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return workers;
    }

    // Marks the worker busy unless it left the pump or runs further up the stack.
    bool Claim(WorkerRunner *w)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!Registered(w) || w->busy_)
            return false;
        w->busy_ = true;
        return true;
    }

    void Release(WorkerRunner *w, uint64_t started)
    {
        std::lock_guard<std::mutex> lock(mutex);
        w->busy_      = false;
        w->last_tick_ = started;
        w->ticked_    = true;
    }

    bool Idle(WorkerRunner *w)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return Registered(w) && !w->busy_;
    }

    // The earliest next run over every worker that could tick now; kWorkerIdle for none.
    uint64_t EarliestRun(const std::vector<WorkerRunner *> &list)
    {
        uint64_t best = kWorkerIdle;
        for (WorkerRunner *w : list)
        {
            if (!Idle(w))
                continue;
            best = std::min(best, NextRun(w, w->DueNow()));
        }
        return best;
    }

    bool RunNext(uint64_t limit_ms)
    {
        std::vector<WorkerRunner *> list = Snapshot();
        uint64_t                    best = EarliestRun(list);
        if (best == kWorkerIdle || best > limit_ms)
            return false;
        kClock_AdvanceTo(best);
        const uint64_t now = kClock_NowMs();
        for (WorkerRunner *w : list)
        {
            if (!Idle(w) || NextRun(w, w->DueNow()) > now)
                continue;
            if (!Claim(w))
                continue;
            w->plan_.tick();
            w->ticks_.fetch_add(1);
            Release(w, now);
        }
        return true;
    }
};

namespace {

WorkerPump gPump;

void DrainFd(int fd)
{
    uint64_t value;
    while (read(fd, &value, sizeof value) > 0)
    {
    }
}

} // namespace

// ---- runner ----

WorkerRunner::~WorkerRunner()
{
    (void)Stop();
    if (detached_)
    {
        // A thread left to end by itself (Stop's bound ran out) still touches this
        // runner when it ends: give it the bound once more before the runner goes.
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return ended_; });
    }
}

uint64_t WorkerRunner::DueNow() const { return plan_.next_due ? plan_.next_due() : 0; }

int32_t WorkerRunner::Start(WorkerPlan plan)
{
    if (running_.load())
        return 0;
    if (thread_.joinable())
        thread_.join(); // ended by itself earlier, not yet collected
    plan_ = std::move(plan);
    if (plan_.tick_ms < 1)
        plan_.tick_ms = 1;
    ticks_.store(0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = false;
        if (!kClock_IsDriven() && plan_.idle_wait && wake_fd_ < 0)
            wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }

    if (kClock_IsDriven())
    {
        {
            std::lock_guard<std::mutex> lock(gPump.mutex);
            busy_   = false;
            ticked_ = false;
            gPump.workers.push_back(this);
        }
        running_.store(true);
        if (plan_.on_start)
            plan_.on_start();
        return 0;
    }

    running_.store(true);
    try
    {
        thread_ = std::jthread([this](std::stop_token stop) { ThreadMain(std::move(stop)); });
    }
    catch (const std::system_error &e)
    {
        running_.store(false);
        Z3LOG(9, "create thread(%s) failed(%d)!!\r\n", plan_.name.c_str(), e.code().value());
        return -909;
    }
    pthread_setname_np(thread_.native_handle(), plan_.name.substr(0, 15).c_str());
    return 0;
}

int32_t WorkerRunner::Stop(uint32_t bound_ms)
{
    bool was_pumped = false;
    {
        std::lock_guard<std::mutex> lock(gPump.mutex);
        auto                        it = std::find(gPump.workers.begin(), gPump.workers.end(), this);
        if (it != gPump.workers.end())
        {
            gPump.workers.erase(it);
            was_pumped = true;
        }
    }
    if (was_pumped)
    {
        running_.store(false);
        if (plan_.on_exit)
            plan_.on_exit();
        return 0;
    }
    if (!thread_.joinable())
    {
        running_.store(false);
        return 0;
    }
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id())
        return 0; // stopped from its own tick: it ends when the tick returns
    Wake();
    bool ended;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ended = cv_.wait_for(lock, std::chrono::milliseconds(bound_ms), [this] { return ended_; });
    }
    running_.store(false);
    if (!ended)
    {
        Z3LOG(9, "worker(%s) did not stop within %u ms!!\r\n", plan_.name.c_str(), bound_ms);
        thread_.detach();
        detached_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        wake_fd_ = -1; // still the stuck thread's; it is released with the process
        return -909;
    }
    thread_.join();
    // Closed under the lock: a producer's Wake never writes to the number once it is
    // free to be handed to another file.
    std::lock_guard<std::mutex> lock(mutex_);
    if (wake_fd_ >= 0)
    {
        close(wake_fd_);
        wake_fd_ = -1;
    }
    return 0;
}

void WorkerRunner::Wake()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++wakes_;
        if (wake_fd_ >= 0)
        {
            uint64_t one = 1;
            (void)!write(wake_fd_, &one, sizeof one); // an eventfd without blocking
        }
    }
    cv_.notify_all();
}

void WorkerRunner::PauseTick(const std::stop_token &stop)
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(plan_.tick_ms), [&] { return stop.stop_requested(); });
}

void WorkerRunner::IdleWait(const std::stop_token &stop, int wake_fd, uint64_t seen_wakes, uint64_t due)
{
    int64_t timeout = -1;
    if (due != kWorkerIdle)
    {
        uint64_t now = kClock_NowMs();
        timeout      = due > now ? static_cast<int64_t>(std::min<uint64_t>(due - now, INT_MAX)) : 0;
    }
    if (plan_.idle_wait)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (wakes_ != seen_wakes || stop.stop_requested())
                return;
        }
        plan_.idle_wait(wake_fd, static_cast<int>(timeout));
        DrainFd(wake_fd);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    auto woken = [&] { return wakes_ != seen_wakes || stop.stop_requested(); };
    if (timeout < 0)
        cv_.wait(lock, woken);
    else
        cv_.wait_for(lock, std::chrono::milliseconds(timeout), woken);
}

void WorkerRunner::ThreadMain(std::stop_token stop)
{
    // Stop() wakes the condition waits through Wake(); the callback covers a stop
    // requested by the jthread's own destructor.
    std::stop_callback on_stop(stop, [this] { cv_.notify_all(); });
    int wake_fd;
    {
        // The thread's own copy: the runner forgets the descriptor when it gives up on
        // a thread that does not stop.
        std::lock_guard<std::mutex> lock(mutex_);
        wake_fd = wake_fd_;
    }
    if (plan_.on_start)
        plan_.on_start();
    while (!stop.stop_requested())
    {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen = wakes_;
        }
        uint64_t due = DueNow();
        if (due <= kClock_NowMs())
        {
            plan_.tick();
            ticks_.fetch_add(1);
            PauseTick(stop);
            continue;
        }
        IdleWait(stop, wake_fd, seen, due);
    }
    if (plan_.on_exit)
        plan_.on_exit();
    running_.store(false);
    // The last touch of this runner by its thread, under the lock: whoever waits for
    // `ended_` (Stop, or the destructor after a detach) may destroy the runner then.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cv_.notify_all();
}

// ---- pump ----

bool kWorker_RunNext(uint64_t limit_ms) { return gPump.RunNext(limit_ms); }

void kWorker_RunFor(uint64_t ms)
{
    const uint64_t limit = kClock_NowMs() + ms;
    while (kWorker_RunNext(limit))
    {
    }
    kClock_AdvanceTo(limit);
}

bool kWorker_RunUntilTime(const std::function<bool()> &done, uint64_t deadline_ms)
{
    while (!done())
    {
        if (kClock_NowMs() >= deadline_ms)
            return false;
        if (!kWorker_RunNext(deadline_ms))
            kClock_AdvanceTo(deadline_ms);
    }
    return true;
}

bool kWorker_RunUntil(const std::function<bool()> &done, uint64_t timeout_ms)
{
    return kWorker_RunUntilTime(done, kClock_NowMs() + timeout_ms);
}

bool kWorker_RunUntilIdle(uint64_t max_ms)
{
    const uint64_t limit = kClock_NowMs() + max_ms;
    while (kWorker_RunNext(limit))
    {
    }
    return gPump.EarliestRun(gPump.Snapshot()) == kWorkerIdle;
}

int32_t kWorker_RegisteredCount()
{
    std::lock_guard<std::mutex> lock(gPump.mutex);
    return static_cast<int32_t>(gPump.workers.size());
}
