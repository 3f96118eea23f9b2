// Linkage timer and procedure tasks: see LinkageTasks.hpp.
#include "scenes/LinkageTasks.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/Clock.hpp"
#include "runtime/ItemContainer.hpp"
#include "runtime/Log.hpp"
#include "runtime/Result.hpp"
#include "runtime/Worker.hpp"
#include "scenes/MultiControl.hpp"
#include "scenes/SceneManager.hpp"
#include "identity/GatewayPosts.hpp"

namespace {

constexpr uint32_t kStopBoundMs = 3000; // one device request (2 s) and some

struct TasksState
{
    // Deadlines (clock ms, 0 idle) and the flags they raise.
    std::array<std::atomic<uint64_t>, kZsmCountdownCount> deadline{};
    std::array<std::atomic<bool>, kZsmCountdownCount>     raised{};
    std::atomic<bool>                                     state_change{false};
    // The delay before the next storing pass after one that failed (ticks; 0: none
    // failed since the last success or request).
    std::atomic<int32_t>                                  storing_backoff{0};
    std::atomic<bool>                                     stop_requested{false};

    ItemContainer<LinkageItem> delayed{kZsmDelayedCapacity};
    std::mutex                 visit_mutex; // the visit grid below
    uint64_t                   origin_ms  = 0;
    uint64_t                   next_visit = 0;

    WorkerRunner timer;
    WorkerRunner procedure;
};

TasksState &Tasks()
{
    static TasksState state;
    return state;
}

size_t Index(ZsmCountdown which) { return static_cast<size_t>(which); }

// The first visit moment strictly after `now` on the one-second grid that started with
// the tasks, so that a countdown of d seconds runs between d - 1 and d seconds later.
uint64_t NextGridPoint(uint64_t origin, uint64_t now)
{
    if (now < origin)
        return origin;
    return origin + ((now - origin) / kZsmVisitPeriodMs + 1) * kZsmVisitPeriodMs;
}

// Turns expired deadlines into raised flags (only one caller wins each) and wakes the
// procedure task when one was raised.
void CollectExpired(uint64_t now)
{
    TasksState &t      = Tasks();
    bool        raised = false;
    for (size_t i = 0; i < t.deadline.size(); ++i)
    {
        uint64_t due = t.deadline[i].load();
        if (due != 0 && due <= now && t.deadline[i].compare_exchange_strong(due, 0))
        {
            t.raised[i].store(true);
            raised = true;
        }
    }
    if (raised)
        t.procedure.Wake();
}

// Takes a raised request: true when it was raised.
bool TakeRequest(ZsmCountdown which) { return Tasks().raised[Index(which)].exchange(false); }

void ArmCountdown(ZsmCountdown which, int32_t ticks)
{
    TasksState    &t   = Tasks();
    const uint64_t due = ticks > 0 ? kClock_NowMs() + static_cast<uint64_t>(ticks) * kZsmTickMs : 0;
    t.deadline[Index(which)].store(due);
    t.timer.Wake();
}

// A storing pass that failed for a device that is away (or storage that refuses) is
// tried again after 1 s, then 2 s, 4 s, ... up to an hour: an absent device must not
// cost a pass and a log line every second. A pass stopped for a group configuration
// (-902) comes back after 1 s; a new request, or a device coming back, starts over.
void ScheduleStoringRetry(int32_t result)
{
    TasksState &t = Tasks();
    if (result == kZ3Ok)
    {
        t.storing_backoff.store(0);
        return;
    }
    int32_t next = kZsmSoonTicks;
    if (result != kZ3ErrBusy)
    {
        const int32_t last = t.storing_backoff.load();
        next               = last <= 0 ? kZsmSoonTicks : std::min(last * 2, kZsmStoringBackoffMaxTicks);
        t.storing_backoff.store(next);
    }
    ArmCountdown(ZsmCountdown::kSceneConfig, next);
}

void RunDueAction(const LinkageItem &item)
{
    int32_t rc = kZSM_RunDeviceMethod(item.ieee_addr, item.method, item.params.get());
    if (rc != kZ3Ok)
        Z3LOG(8, "linkage action for %016" PRIX64 " failed(%d)\r\n", item.ieee_addr, rc);
}

// Counts every delayed action down by one second. The due ones leave the list under
// its lock and run after it is released.
void VisitDelayed()
{
    std::vector<LinkageItem> due;
    Tasks().delayed.visit([&](LinkageItem &item) {
        int32_t ran = 0;
        if (item.counter > 0)
            --item.counter;
        if (item.counter <= 0)
            ran = 1;
        if (kLogThreshold() <= 1)
        {
            JsonText params(item.params ? cJSON_PrintUnformatted(item.params.get()) : nullptr);
            Z3LOG(1, "linkage 0: id(%d), IEEE(%016" PRIX64 "), method(%s), params(%s), counter(%d), err(%d)\n",
                  item.id, item.ieee_addr, item.method, params ? params.get() : "", item.counter, ran);
        }
        if (ran == 0)
            return static_cast<int32_t>(kVisitContinue);
        due.push_back(std::move(item));
        return static_cast<int32_t>(kVisitRemove);
    });
    for (const LinkageItem &item : due)
        RunDueAction(item);
}

WorkerPlan TimerPlan()
{
    WorkerPlan plan;
    plan.name     = "kZSM_LinkageTimerTask";
    plan.tick_ms  = kZsmTickMs;
    plan.tick     = kZSM_LinkageTimerTick;
    plan.next_due = kZSM_LinkageTimerNextDue;
    plan.on_start = [] { Z3LOG(4, "Z3 Scene Multi Linkage Timer Task Started.\n"); };
    plan.on_exit  = [] { Z3LOG(8, "Z3 Scene Multi Linkage Timer Task exit.\n"); };
    return plan;
}

WorkerPlan ProcedurePlan()
{
    WorkerPlan plan;
    plan.name     = "kZSM_ProcedureTask";
    plan.tick_ms  = kZsmTickMs;
    plan.tick     = kZSM_ProcedureTick;
    plan.next_due = kZSM_ProcedureNextDue;
    plan.on_start = [] { Z3LOG(4, "Z3 Scene Multi procedure Task Started.\n"); };
    plan.on_exit  = [] { Z3LOG(4, "Z3 Scene Multi Task exit.\n"); };
    return plan;
}

void ClearCountdowns()
{
    TasksState &t = Tasks();
    for (size_t i = 0; i < t.deadline.size(); ++i)
    {
        t.deadline[i].store(0);
        t.raised[i].store(false);
    }
    t.state_change.store(false);
    t.storing_backoff.store(0);
}

} // namespace

// ---- start and stop ----

int32_t kZSM_Init()
{
    TasksState &t = Tasks();
    if (kZSM_TasksRunning())
        return kZ3Ok;
    t.stop_requested.store(false);
    int32_t result = kZSM_LoadScenes(); // its failures are logged there; the tasks start all the same
    if (int32_t rc = kZSM_ReconcileMultic(); rc != kZ3Ok)
        Z3LOG(9, "multi-control groups not reconciled(%d)!!\r\n", rc); // their unbinding still runs

    const uint64_t now = kClock_NowMs();
    {
        std::lock_guard<std::mutex> lock(t.visit_mutex);
        t.origin_ms  = now;
        t.next_visit = now + kZsmVisitPeriodMs;
    }
    ClearCountdowns();
    for (int32_t i = 0; i < kZsmCountdownCount; ++i)
        kZSM_SetCountdown(static_cast<ZsmCountdown>(i), kZsmStartTicks[i]);
    if (kZSM_StateChangeCount() > 0)
        t.state_change.store(true);

    if (t.timer.Start(TimerPlan()) != 0 || t.procedure.Start(ProcedurePlan()) != 0)
    {
        kZ3IgnoreResult(t.timer.Stop()); // the one that started is not left running alone
        return kZ3ErrThread;
    }
    return result;
}

int32_t kZSM_Stop()
{
    TasksState &t = Tasks();
    t.stop_requested.store(true);
    kZ3IgnoreResult(t.delayed.clear()); // always 0
    int32_t rc = kZ3Ok;
    if (t.timer.Stop(kStopBoundMs) != 0)
        rc = kZ3ErrThread;
    if (t.procedure.Stop(kStopBoundMs) != 0)
        rc = kZ3ErrThread;
    return rc;
}

void kZSM_Reset()
{
    kZ3IgnoreResult(kZSM_Stop()); // a worker that did not stop is logged by its runner
    TasksState &t = Tasks();
    t.delayed.clear();
    ClearCountdowns();
    {
        std::lock_guard<std::mutex> lock(t.visit_mutex);
        t.origin_ms  = 0;
        t.next_visit = 0;
    }
    kZSM_SceneReset();
    kZSM_MulticReset();
    t.stop_requested.store(false);
}

bool kZSM_TasksRunning() { return Tasks().timer.Running() || Tasks().procedure.Running(); }

bool kZSM_StopRequested() { return Tasks().stop_requested.load(); }

// ---- countdowns ----

void kZSM_SetCountdown(ZsmCountdown which, int32_t ticks)
{
    if (which == ZsmCountdown::kSceneConfig)
        Tasks().storing_backoff.store(0); // asked for afresh: the back-off starts over
    ArmCountdown(which, ticks);
}

int32_t kZSM_StoringBackoffTicks() { return Tasks().storing_backoff.load(); }

int32_t kZSM_CountdownTicks(ZsmCountdown which)
{
    const uint64_t due = Tasks().deadline[Index(which)].load();
    const uint64_t now = kClock_NowMs();
    if (due == 0)
        return 0;
    if (due <= now)
        return 0;
    return static_cast<int32_t>((due - now + kZsmTickMs - 1) / kZsmTickMs);
}

bool kZSM_RequestPending(ZsmCountdown which)
{
    CollectExpired(kClock_NowMs());
    return Tasks().raised[Index(which)].load();
}

// ---- delayed actions ----

int32_t kZSM_QueueDelayedAction(uint64_t ieee_addr, const char *method, const cJSON *params, int32_t seconds)
{
    if (method == nullptr || params == nullptr || seconds < 1)
        return kZ3ErrInvalidArg;
    TasksState &t = Tasks();
    LinkageItem item;
    item.ieee_addr = ieee_addr;
    snprintf(item.method, sizeof item.method, "%s", method);
    item.params.reset(cJSON_Duplicate(params, 1));
    if (!item.params)
        return kZ3ErrNoMemory;
    item.counter = seconds;
    {
        // An empty list let the grid go by: the first visit is the next grid point.
        std::lock_guard<std::mutex> lock(t.visit_mutex);
        const uint64_t              now = kClock_NowMs();
        if (t.next_visit <= now)
            t.next_visit = NextGridPoint(t.origin_ms, now);
    }
    int32_t rc = t.delayed.insert(-1, std::move(item));
    if (rc == kZ3Ok)
        t.timer.Wake();
    return rc;
}

int32_t kZSM_DelayedCount() { return Tasks().delayed.list_count(); }

int32_t kZSM_RunDeviceMethod(uint64_t ieee_addr, const char *method, const cJSON *params)
{
    JsonPtr data(cJSON_CreateObject());
    if (!data)
        return kZ3ErrNoMemory;
    return kGwPosts_DeviceService(ieee_addr, method, params, data.get(), nullptr);
}

void kZSM_SignalStateChange()
{
    Tasks().state_change.store(true);
    Tasks().procedure.Wake();
}

// ---- the timer ----

void kZSM_LinkageTimerTick()
{
    TasksState    &t   = Tasks();
    const uint64_t now = kClock_NowMs();
    CollectExpired(now);
    bool visit = false;
    {
        std::lock_guard<std::mutex> lock(t.visit_mutex);
        if (now >= t.next_visit)
        {
            visit        = true;
            t.next_visit = NextGridPoint(t.origin_ms, now);
        }
    }
    if (visit && t.delayed.list_count() > 0)
        VisitDelayed();
}

uint64_t kZSM_LinkageTimerNextDue()
{
    TasksState &t    = Tasks();
    uint64_t    next = kWorkerIdle;
    for (const auto &due : t.deadline)
    {
        const uint64_t d = due.load();
        if (d != 0)
            next = std::min(next, d);
    }
    if (t.delayed.list_count() > 0)
    {
        std::lock_guard<std::mutex> lock(t.visit_mutex);
        next = std::min(next, t.next_visit);
    }
    return next;
}

// ---- the procedure task ----

void kZSM_ProcedureTick()
{
    TasksState &t = Tasks();
    CollectExpired(kClock_NowMs());

    // Group configuration goes first: a storing pass waits for the cycle after it.
    if (!t.raised[Index(ZsmCountdown::kMulticConfig)].load() && TakeRequest(ZsmCountdown::kSceneConfig))
        ScheduleStoringRetry(kZSM_InterScenePass());
    if (TakeRequest(ZsmCountdown::kMulticConfig))
    {
        if (kZSM_MulticConfigPass() != 0)
            kZSM_SetCountdown(ZsmCountdown::kMulticConfig, kZsmSoonTicks);
    }
    if (TakeRequest(ZsmCountdown::kSceneRemoval))
    {
        // Re-armed before the pass: a removal queued while it runs keeps its 1 s.
        kZSM_SetCountdown(ZsmCountdown::kSceneRemoval, kZsmRemovalRepeatTicks);
        kZ3IgnoreResult(kZSM_SceneRemovalPass()); // entries that failed stay for the next pass
    }
    if (TakeRequest(ZsmCountdown::kRemovalSave))
    {
        if (kZSM_SaveSceneRemovals() != 0)
            kZSM_SetCountdown(ZsmCountdown::kRemovalSave, kZsmSaveRetryTicks);
    }
    if (t.state_change.load())
    {
        MultiCtrlStateItem item;
        if (kZSM_PopStateChange(item) != 0)
        {
            t.state_change.store(false);
            if (kZSM_StateChangeCount() > 0) // pushed between the pop and the clear
                t.state_change.store(true);
        }
        else
        {
            kZ3IgnoreResult(kZSM_MultiCtrlStateUpdate(item.ieee_addr, item.opttype)); // logged there
            // A device that is back may be the one a backed-off storing pass waits for.
            if ((item.opttype == kZsmOptJoined || item.opttype == kZsmOptOnline) && t.storing_backoff.load() > 0)
                kZSM_SetCountdown(ZsmCountdown::kSceneConfig, kZsmSoonTicks);
        }
    }
    if (TakeRequest(ZsmCountdown::kMulticRemoval))
    {
        kZSM_SetCountdown(ZsmCountdown::kMulticRemoval, kZsmRemovalRepeatTicks);
        kZ3IgnoreResult(kZSM_MulticRemovalPass()); // rows that failed stay for the next pass
    }
}

uint64_t kZSM_ProcedureNextDue()
{
    TasksState &t = Tasks();
    if (t.state_change.load())
        return 0;
    for (const auto &flag : t.raised)
    {
        if (flag.load())
            return 0;
    }
    return kWorkerIdle;
}
