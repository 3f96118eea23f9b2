// The daemon's one clock: monotonic milliseconds for every countdown, deadline and
// time-out; wall time for texts and stamps; uptime; and the seeded random numbers.
//
// In production it reads the system clocks. A test drives it instead: kClock_Drive()
// freezes both readings at chosen instants, and from then on only kClock_Advance()
// (directly, or through the worker pump of Worker.hpp) moves them. Every module reads
// time here, so a test can run a 300 s join window in milliseconds of wall time.
#pragma once

#include <cstdint>

// Monotonic milliseconds (arbitrary origin, never goes back).
uint64_t kClock_NowMs();
// Milliseconds since the Unix epoch.
uint64_t kClock_WallMs();
// Seconds since the system started (driven: since kClock_Drive, plus its start value).
int64_t kClock_UptimeS();

// A pseudo-random number below bound (0 for bound 0) from the clock's generator. The
// generator is seeded once from the system at first use, or by kClock_Seed; the same
// seed gives the same numbers in the same order.
uint32_t kClock_Random(uint32_t bound);
void     kClock_Seed(uint64_t seed);

// ---- driven time (tests) ----

constexpr uint64_t kClockDrivenStartMs   = 1000000;          // monotonic start of driven time
constexpr uint64_t kClockDrivenWallMs    = 1767225600000ULL; // 2026-01-01 00:00:00 UTC
constexpr int64_t  kClockDrivenUptimeS   = 100;

// Freezes the clock at the given readings; only kClock_Advance moves it afterwards.
// Also seeds the generator with 1, so a driven test sees the same numbers every run.
void kClock_Drive(uint64_t mono_ms = kClockDrivenStartMs, uint64_t wall_ms = kClockDrivenWallMs);
// Moves driven time forward (both readings). Ignored on the real clock.
void kClock_Advance(uint64_t ms);
// Moves driven time forward to `mono_ms` when that lies ahead. Ignored on the real clock.
void kClock_AdvanceTo(uint64_t mono_ms);
// Back to the system clocks.
void kClock_UseReal();
bool kClock_IsDriven();
