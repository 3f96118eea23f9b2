// The daemon's clock: see Clock.hpp.
#include "runtime/Clock.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <sys/sysinfo.h>

namespace {

// The driven readings and the random generator. In driven time, uptime is uptime_start plus the
// whole seconds mono_ms has moved past mono_start.
struct ClockState
{
    std::atomic<bool>     driven{false};
    std::atomic<uint64_t> mono_ms{0};   // driven readings
    std::atomic<uint64_t> wall_ms{0};
    std::atomic<uint64_t> mono_start{0};
    int64_t               uptime_start = 0;

    // random_mutex guards seeded and generator only; the clock readings are atomics and are read
    // without it.
    std::mutex   random_mutex;
    bool         seeded = false;
    std::mt19937 generator;
};

ClockState gClock;

// Callers hold random_mutex. The 64-bit seed is split into its low and high words so both halves
// shape the sequence.
void SeedLocked(uint64_t seed)
{
    std::seed_seq sequence{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
    gClock.generator.seed(sequence);
    gClock.seeded = true;
}

} // namespace

uint64_t kClock_NowMs()
{
    if (gClock.driven.load(std::memory_order_acquire))
        return gClock.mono_ms.load(std::memory_order_acquire);
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t kClock_WallMs()
{
    if (gClock.driven.load(std::memory_order_acquire))
        return gClock.wall_ms.load(std::memory_order_acquire);
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

int64_t kClock_UptimeS()
{
    if (gClock.driven.load(std::memory_order_acquire))
    {
        // For example, after kClock_Drive(1000000) and kClock_Advance(2500), elapsed is 2500 and
        // uptime reads 100 + 2 = 102.
        uint64_t elapsed = gClock.mono_ms.load() - gClock.mono_start.load();
        return gClock.uptime_start + static_cast<int64_t>(elapsed / 1000);
    }
    struct sysinfo info;
    // When sysinfo fails, uptime reads as 0.
    if (sysinfo(&info) != 0)
        return 0;
    return info.uptime;
}

uint32_t kClock_Random(uint32_t bound)
{
    // Bound 0 returns before locking and draws nothing, so it does not use up a number in the
    // sequence.
    if (bound == 0)
        return 0;
    std::lock_guard<std::mutex> lock(gClock.random_mutex);
    if (!gClock.seeded)
        SeedLocked(std::random_device{}() ^ kClock_WallMs());
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(gClock.generator);
}

void kClock_Seed(uint64_t seed)
{
    std::lock_guard<std::mutex> lock(gClock.random_mutex);
    SeedLocked(seed);
}

void kClock_Drive(uint64_t mono_ms, uint64_t wall_ms)
{
    // The readings are stored before driven is set with release, so a reader whose acquire load
    // sees driven also sees the new readings.
    gClock.mono_start.store(mono_ms);
    gClock.mono_ms.store(mono_ms);
    gClock.wall_ms.store(wall_ms);
    gClock.uptime_start = kClockDrivenUptimeS;
    gClock.driven.store(true, std::memory_order_release);
    kClock_Seed(1);
}

void kClock_Advance(uint64_t ms)
{
    if (!gClock.driven.load())
        return;
    // Both readings move by the same ms. Wall time goes first, so a reader may briefly see the new
    // wall time with the old monotonic one.
    gClock.wall_ms.fetch_add(ms);
    gClock.mono_ms.fetch_add(ms, std::memory_order_release);
}

void kClock_AdvanceTo(uint64_t mono_ms)
{
    // On the real clock this reads the system clock and Advance then does nothing. A target at or
    // before now changes nothing, so driven time never goes back.
    uint64_t now = kClock_NowMs();
    if (mono_ms > now)
        kClock_Advance(mono_ms - now);
}

// The driven readings and the generator are left as they are; the next kClock_Drive resets them.
void kClock_UseReal() { gClock.driven.store(false, std::memory_order_release); }

bool kClock_IsDriven() { return gClock.driven.load(std::memory_order_acquire); }
