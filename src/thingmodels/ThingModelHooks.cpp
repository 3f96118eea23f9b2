// The thing models' environment: see ThingModelHooks.hpp.
#include "thingmodels/ThingModelHooks.hpp"

#include <atomic>
#include <utility>

#include "runtime/Result.hpp"

namespace {

// Each hook is atomic on its own. A reader racing kTM_SetHooks may therefore see some hooks from
// the new set and some from the old, but never a torn pointer.
struct Hooks
{
    std::atomic<decltype(TmHooks::feed_attributes)>  feed_attributes{nullptr};
    std::atomic<decltype(TmHooks::refresh_snapshot)> refresh_snapshot{nullptr};
    std::atomic<decltype(TmHooks::push_event)>       push_event{nullptr};
    std::atomic<decltype(TmHooks::defer)>            defer{nullptr};
};
Hooks gHooks;

} // namespace

// Members are stored one by one; a null member removes that hook.
void kTM_SetHooks(const TmHooks &hooks)
{
    gHooks.feed_attributes.store(hooks.feed_attributes);
    gHooks.refresh_snapshot.store(hooks.refresh_snapshot);
    gHooks.push_event.store(hooks.push_event);
    gHooks.defer.store(hooks.defer);
}

void kTM_ResetHooks() { kTM_SetHooks(TmHooks{}); }

int32_t kTM_FeedAttributes(const AttrBatch &batch)
{
    // The pointer is loaded once, so a reset between the check and the call cannot lead to calling
    // null.
    auto hook = gHooks.feed_attributes.load();
    return hook != nullptr ? hook(batch) : kZ3ErrNoHandler;
}

int32_t kTM_RefreshSnapshot(uint64_t ieee_addr, uint8_t endpoint)
{
    auto hook = gHooks.refresh_snapshot.load();
    return hook != nullptr ? hook(ieee_addr, endpoint) : kZ3ErrNoHandler;
}

int32_t kTM_PushEvent(int32_t event, ServiceEventPayload payload)
{
    auto hook = gHooks.push_event.load();
    return hook != nullptr ? hook(event, std::move(payload)) : kZ3ErrNoHandler;
}

int32_t kTM_Defer(std::function<void()> action)
{
    auto hook = gHooks.defer.load();
    return hook != nullptr ? hook(std::move(action)) : kZ3ErrNoHandler;
}
