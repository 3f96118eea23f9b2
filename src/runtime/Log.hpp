// Process-wide logging: one threshold, coloured console lines and the system log.
//
// A statement of level N (1 trace .. 9 error) is emitted when the threshold is at or
// below N. Emission formats into a private 2048-byte buffer (cut at 2047 characters),
// prints "%s %s [%s:%d] %s" framed by the level's colour, and sends the bare message
// to the system log with the level's priority. The printed line always ends in one
// "\n" whatever line end the message carried ("\r\n", "\n" or none), and the colour
// sequences are left out when colour is off (the entry point turns it off unless
// standard output is a terminal, so files and pipes get plain text). Use Z3LOG so that file and line are
// the call site's and a suppressed statement costs one integer comparison.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/Clock.hpp"

namespace z3log {
inline std::atomic<int32_t> gThreshold{0};
}

constexpr size_t kLogMessageBuffer = 2048;

// Sets the threshold (start-up only; 0 prints everything, 12 nothing).
void kLogSetThreshold(int32_t threshold);
inline int32_t kLogThreshold() { return z3log::gThreshold.load(std::memory_order_relaxed); }

// The escape sequence of a palette colour id; ids not in the palette give "\033[m".
const char *kLogColorOf(uint16_t colour_id);
// Prints the colour's escape sequence to the console sink (nothing while colour is off).
void kLogSetColor(uint16_t colour_id);
// Colour on or off for every later line (on at process start).
void kLogUseColour(bool enabled);
bool kLogColourEnabled();
// The system log priority of a level (LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR).
int kLogPriorityOf(int32_t level);

// The part of a path after its last "/"; a path whose only "/" is its first
// character, or that has none, is returned whole.
const char *kLogBaseName(const char *path);

// Emits one statement regardless of the threshold; callers go through Z3LOG.
void kLogEmit(int32_t level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Where emitted text goes. The default writes to standard output and syslog();
// tests install their own to read what was logged without touching the machine's log.
struct LogSink
{
    std::function<void(std::string_view console_text)> console;
    std::function<void(int priority, const char *message)> system;
};
void kLogSetSink(LogSink sink);
void kLogResetSink();

#define Z3LOG(level, ...)                                         \
    do                                                            \
    {                                                             \
        if (kLogThreshold() <= (level))                           \
            kLogEmit((level), __FILE__, __LINE__, __VA_ARGS__);   \
    } while (0)

// Logs as if from another source file (the common utilities log as "CommonUtils.c").
#define Z3LOG_AS(file, level, ...)                                \
    do                                                            \
    {                                                             \
        if (kLogThreshold() <= (level))                           \
            kLogEmit((level), (file), __LINE__, __VA_ARGS__);     \
    } while (0)

// One warning that input from the network can set off at will (a refused datagram or
// envelope): a flood must not write a line per message. At most kBurst lines go out in
// each window of kWindowMs of the daemon's clock; each carries the running count of occurrences,
// so a jump in it tells how many were only counted.
class LogFloodGate
{
public:
    static constexpr uint32_t kBurst    = 10;
    static constexpr uint64_t kWindowMs = 60000;

    // Counts one occurrence: its running number when it is to be logged, else 0.
    uint64_t Pass()
    {
        const uint64_t n     = count_.fetch_add(1, std::memory_order_relaxed) + 1;
        const uint64_t now   = kClock_NowMs();
        uint64_t       start = window_start_.load(std::memory_order_relaxed);
        if ((now - start >= kWindowMs || now < start) && window_start_.compare_exchange_strong(start, now))
            logged_.store(0, std::memory_order_relaxed);
        return logged_.fetch_add(1, std::memory_order_relaxed) < kBurst ? n : 0;
    }
    uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
    void     Reset()
    {
        count_.store(0, std::memory_order_relaxed);
        window_start_.store(0, std::memory_order_relaxed);
        logged_.store(0, std::memory_order_relaxed);
    }

private:
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> window_start_{0};
    std::atomic<uint32_t> logged_{0};
};

// Logs a flood-gated warning; the format ends with the running count ("%llu"), which
// the macro passes after the caller's arguments.
#define Z3LOG_FLOOD(gate, level, fmt, ...)                                                    \
    do                                                                                        \
    {                                                                                         \
        const uint64_t z3_flood_n = (gate).Pass();                                            \
        if (z3_flood_n != 0)                                                                  \
            Z3LOG((level), fmt, __VA_ARGS__ __VA_OPT__(, ) static_cast<unsigned long long>(z3_flood_n)); \
    } while (0)

// A condition that lasts (a port that cannot be opened, retried every second): a person
// needs one line when it starts, a reminder now and then while it lasts, and one when
// it ends, not a line per retry. Each occurrence is counted; the first is reported, then
// at most one reminder per kIntervalMs of the daemon's clock. An occurrence with another
// reason than the last one reported is a new condition and is reported at once.
class LogReminder
{
public:
    static constexpr uint64_t kIntervalMs = 60000;

    enum class Say
    {
        kNothing,
        kFirst,
        kReminder,
    };

    // Counts one occurrence with its reason, and says what to log about it.
    Say Occurred(std::string_view reason)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t              now = kClock_NowMs();
        ++count_;
        if (!active_ || reason != reason_)
        {
            active_    = true;
            reason_    = reason;
            said_at_   = now;
            count_     = 1;
            return Say::kFirst;
        }
        if (now - said_at_ < kIntervalMs)
            return Say::kNothing;
        said_at_ = now;
        return Say::kReminder;
    }
    // Occurrences since the condition started (or last changed its reason).
    uint64_t Count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // Ends the condition: the number of occurrences it had (0 when none was reported,
    // so the caller says "cleared" only after it said "failed").
    uint64_t Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t              had = active_ ? count_ : 0;
        active_                         = false;
        count_                          = 0;
        reason_.clear();
        return had;
    }

private:
    mutable std::mutex mutex_;
    bool               active_  = false;
    std::string        reason_;
    uint64_t           said_at_ = 0;
    uint64_t           count_   = 0;
};
