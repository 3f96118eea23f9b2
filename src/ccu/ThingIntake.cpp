// Intake and incoming queue: see ThingIntake.hpp.
#include "ccu/ThingIntake.hpp"
#include "runtime/Result.hpp"

#include <atomic>
#include <mutex>

#include "runtime/ItemContainer.hpp"
#include "runtime/Log.hpp"

namespace {

// Every producer and the consumer share this one file-scope object: both shares, the turn flag,
// the drop count, the two log gates and the wake hook. kZ3CCUS_IntakeReset puts each of them back.
struct IntakeState
{
    ItemContainer<ThingMessage> ccu{kIncomingQueueCapacity};
    ItemContainer<ThingMessage> debugger{kDebuggerQueueShare};
    std::atomic<bool>           debugger_next{false}; // whose turn it is when both wait
    std::atomic<uint64_t>       dropped{0};
    LogFloodGate                refused_gate; // envelopes that are not usable
    LogFloodGate                unsplit_gate; // wire texts without a topic
    std::mutex                  wake_mutex;
    std::function<void()>       wake;
};

IntakeState gIntake;

// Any source value other than kSourceDebugger lands in the CCU share, so an unknown source counts
// against kIncomingQueueCapacity.
ItemContainer<ThingMessage> &ShareOf(int32_t source)
{
    return source == kSourceDebugger ? gIntake.debugger : gIntake.ccu;
}

void WakeConsumer()
{
    // The hook is copied under the lock and called after the lock is released. Calling it while
    // holding wake_mutex would block kZ3CCUS_SetIncomingWake for the whole call, and a hook that
    // set the hook itself would deadlock on the non-recursive mutex.
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(gIntake.wake_mutex);
        wake = gIntake.wake;
    }
    if (wake)
        wake();
}

} // namespace

int32_t kZ3CCUS_Intake(const char *json, int32_t source)
{
    if (json == nullptr)
        return kZ3ErrMissingArg;
    return kZ3CCUS_Intake(std::string_view(json), source);
}

int32_t kZ3CCUS_Intake(std::string_view json, int32_t source)
{
    ThingMessage message;
    int32_t      rc = kZ3CCUS_ParseEnvelope(json, source, message);
    // An envelope with members of the wrong type is not refused here. It falls through and is
    // pushed like a good one, so the handler still sees it and can answer it.
    if (rc == kZ3ErrInvalidArg)
        Z3LOG(8, "request with members of the wrong type queued to be refused(%d)\r\n", rc);
    else if (rc != kZ3Ok)
    {
        Z3LOG_FLOOD(gIntake.refused_gate, 8, "envelope refused(%d), %zu bytes dropped (%llu so far)\r\n", rc,
                    json.size());
        return rc;
    }
    // The push never waits: a full share answers kZ3ErrFull at once.
    ItemContainer<ThingMessage> &share = ShareOf(source);
    rc                                 = share.push(std::move(message));
    if (rc == kZ3ErrFull)
    {
        // A flood would otherwise write one error line per message: the first drop and
        // every hundredth are logged, with the running count.
        uint64_t total = gIntake.dropped.fetch_add(1) + 1;
        // fetch_add answers the count before this drop, so total is 1 for the first drop. Drops 1,
        // 100, 200 and so on are logged.
        if (total == 1 || total % 100 == 0)
            Z3LOG(9, "incoming queue full(%d), message dropped (%llu so far)!!\r\n", share.capacity(),
              static_cast<unsigned long long>(total));
        return rc;
    }
    if (rc != kZ3Ok)
    {
        Z3LOG(9, "incoming queue push failed(%d)!!\r\n", rc);
        return rc;
    }
    // The consumer is woken only after a successful push, never for a refused or dropped message.
    WakeConsumer();
    return kZ3Ok;
}

int32_t kZ3CCUS_IntakeWire(std::string_view wire, int32_t source)
{
    std::string_view topic, json;
    if (!kZ3CCUS_SplitWire(wire, topic, json))
    {
        Z3LOG_FLOOD(gIntake.unsplit_gate, 8, "message without topic separator dropped (%llu so far)\r\n");
        // A text without the separator never reaches the parser and is answered kZ3ErrJson.
        return kZ3ErrJson;
    }
    return kZ3CCUS_Intake(json, source);
}

int32_t kZ3CCUS_PopThingMessage(ThingMessage &out)
{
    // The shares take turns: a flood in one delays the other's next message by one
    // message at most.
    const bool debugger_first = gIntake.debugger_next.load();
    ItemContainer<ThingMessage> &first  = debugger_first ? gIntake.debugger : gIntake.ccu;
    ItemContainer<ThingMessage> &second = debugger_first ? gIntake.ccu : gIntake.debugger;
    // pop answers 0 when it took a message. The turn passes only when the share whose turn it was
    // gave one. Example: with ccu first and only debugger messages waiting, each pop takes from
    // the debugger and ccu keeps the turn.
    if (first.pop(out) == 0)
    {
        gIntake.debugger_next.store(!debugger_first);
        return kZ3Ok;
    }
    // With both shares empty, this answers the second share's own empty result.
    return second.pop(out);
}

// The two counts are read one after the other, not as one snapshot.
int32_t kZ3CCUS_IncomingCount() { return gIntake.ccu.list_count() + gIntake.debugger.list_count(); }

void kZ3CCUS_SetIncomingWake(std::function<void()> wake)
{
    std::lock_guard<std::mutex> lock(gIntake.wake_mutex);
    gIntake.wake = std::move(wake);
}

uint64_t kZ3CCUS_IntakeDropped() { return gIntake.dropped.load(); }

void kZ3CCUS_IntakeReset()
{
    gIntake.ccu.drain();
    gIntake.debugger.drain();
    gIntake.debugger_next.store(false);
    gIntake.dropped.store(0);
    gIntake.refused_gate.Reset();
    gIntake.unsplit_gate.Reset();
    // The hook is cleared through the setter, so the clearing happens under wake_mutex.
    kZ3CCUS_SetIncomingWake(nullptr);
}
