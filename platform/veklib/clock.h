// The one clock that every time the library reads goes through.
//
// By default it is the system's: a monotonic clock for intervals and the wall clock for dates.
// A test can replace it with a manual clock and advance it; everything waiting on a platform
// deadline (delayed and repeating tasks, time-outs measured by the library) then sees the new time
// at once. libcurl keeps its own real-time timers.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

namespace Vek::clock {

// Microseconds on the monotonic clock (arbitrary origin, never goes back).
int64_t MonotonicMicros();
// Microseconds since 1970-01-01 UTC.
int64_t WallMicros();

// Switches to a manual clock whose wall time starts at `wall_micros` (monotonic time continues from
// its present value). Advance() then moves both clocks.
void UseManualClock(int64_t wall_micros);
// Moves the manual clock forward; ignored (returns false) on the real clock or for negative values.
bool Advance(int64_t micros);
// Back to the system clock.
void UseRealClock();
bool IsManual();

// Called after every change of the clock (advance or switch), on the thread that made it.
// Waiters with platform deadlines use it to wake and look at the time again.
using ChangeListener = std::function<void()>;
uint64_t AddChangeListener(ChangeListener listener);
void RemoveChangeListener(uint64_t id);

}  // namespace Vek::clock
