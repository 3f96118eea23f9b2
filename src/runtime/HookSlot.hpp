// A table of hooks installed rarely (start-up, a test's set-up) and read on every call.
//
// Readers load one pointer and call through the table it points to: no lock and no copy
// of the table (whose members may be std::function objects) per call. An installed table
// is never changed; installing another publishes a new one. Every table installed stays
// alive until Reset, so a reader that loaded the old pointer just before an install still
// calls through a live table. Reset is for module resets, run while no reader runs.
#pragma once

#include <atomic>
#include <forward_list>
#include <mutex>
#include <utility>

template <typename Hooks> class HookSlot
{
public:
    explicit HookSlot(Hooks initial = Hooks{}) { Reset(std::move(initial)); }
    HookSlot(const HookSlot &)            = delete;
    HookSlot &operator=(const HookSlot &) = delete;

    // Publishes a copy of `hooks`; calls that already loaded the old table finish on it.
    void Install(Hooks hooks)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tables_.push_front(std::move(hooks));
        current_.store(&tables_.front(), std::memory_order_release);
    }
    // The table in force (valid until the next Reset).
    const Hooks &Get() const { return *current_.load(std::memory_order_acquire); }
    // Drops every table installed so far and installs `hooks`. No reader may run.
    void Reset(Hooks hooks = Hooks{})
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tables_.clear();
        tables_.push_front(std::move(hooks));
        current_.store(&tables_.front(), std::memory_order_release);
    }

private:
    std::mutex                 mutex_;
    std::forward_list<Hooks>   tables_;
    std::atomic<const Hooks *> current_{nullptr};
};
