// The directory walk's clocks: the time budget's clock and the budget
// itself, the observer of a production walk that compiles away, and what a
// walk cost in time.
#ifndef TARVOK_UTILS_WALK_CLOCK_H
#define TARVOK_UTILS_WALK_CLOCK_H

#include <time.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "directory_walk_observer.h"
#include "tarvok/directory.h"

namespace tarvok_walk {

// A reading of `clock` as a duration since its origin.
inline std::chrono::nanoseconds clock_reading(clockid_t clock) {
  struct timespec now {};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The clock of a time budget: the precise monotonic clock, for its start
// and for every look. The kernel's vDSO serves it without a system call
// (some 20 to 30 ns a reading), cheap enough for a look every few dozen
// entries; the coarse clock, cheaper still, lags by up to a tick (4 ms at
// 250 Hz), which a slice of a few milliseconds cannot spare.
inline std::chrono::nanoseconds budget_clock_reading(BudgetReading) {
  return clock_reading(CLOCK_MONOTONIC);
}

// The observer of a production walk: told nothing, and compiled away; its
// budget clock is the walk's own.
struct NoObserver {
  void entered(size_t) {}
  void found_start() {}
  std::chrono::nanoseconds budget_clock(BudgetReading reading) {
    return budget_clock_reading(reading);
  }
};

// How long one walk may take, on its observer's clock.
struct TimeBudget {
  std::chrono::nanoseconds start;                  // the clock's start reading
  std::chrono::nanoseconds length;                 // 0 or less: spent at the first look
  std::function<std::chrono::nanoseconds()> look;  // reads the clock for a look
};

// Times one measurement on the monotonic clock and the calling thread's CPU
// clock. The CPU interval lies within the wall-clock one, so the CPU time
// it reports is never more than the wall time.
class CostTimer {
 public:
  CostTimer()
      : wall_start_(clock_reading(CLOCK_MONOTONIC)),
        cpu_start_(clock_reading(CLOCK_THREAD_CPUTIME_ID)) {}
  void stop(WalkCost& cost) const {
    cost.thread_cpu = clock_reading(CLOCK_THREAD_CPUTIME_ID) - cpu_start_;
    cost.wall = clock_reading(CLOCK_MONOTONIC) - wall_start_;
  }

 private:
  const std::chrono::nanoseconds wall_start_;
  const std::chrono::nanoseconds cpu_start_;
};

}  // namespace tarvok_walk

#endif
