// One call of a kept walk: resting while the walk interval has not passed,
// going on with the walk under way (or beginning one), keeping its place
// when the slice is spent, and keeping its figures, number and start once it
// ends.
#include "sliced_walk.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "measurement.h"
#include "walk_clock.h"

namespace tarvok_walk {

namespace {

using std::chrono::steady_clock;

// The walk under way, begun anew when there is none or it was begun for
// another identity or another choice of files.
WalkProgress& walk_under_way(SlicedWalkState& state, const KeptWalkCall& call) {
  if (state.under_way && state.priv == call.priv &&
      state.skip_multilink_files == call.skip_multilink_files)
    return *state.under_way;
  state.under_way.emplace();
  state.priv = call.priv;
  state.skip_multilink_files = call.skip_multilink_files;
  state.span = WalkSpan{};
  state.began = steady_clock::now();
  return *state.under_way;
}

// The last walk that ended, if one did and it was done as this call asks:
// the figures of a walk read with another identity, or with other files
// left out, answer another question.
const FinishedWalk* last_answer(const SlicedWalkState& state, const KeptWalkCall& call) {
  if (!state.last_finished) return nullptr;
  const FinishedWalk& last = *state.last_finished;
  if (last.priv != call.priv || last.skip_multilink_files != call.skip_multilink_files)
    return nullptr;
  return &last;
}

// No walk is under way, and the last one, done as this call asks, began
// less than the interval ago: this call rests.
bool rests(const SlicedWalkState& state, const KeptWalkCall& call) {
  const FinishedWalk* last = last_answer(state, call);
  return call.interval && !state.under_way && last != nullptr &&
         steady_clock::now() - last->began < *call.interval;
}

// The figures a call returns once a walk done as it asks has ended: that
// walk's, with this call's own cost.
filesize_t last_finished_figures(const FinishedWalk& finished, const WalkCost& cost,
                                 size_t* file_count, WalkOutcome& outcome) {
  outcome = finished.outcome;
  outcome.cost = cost;
  if (file_count != nullptr) *file_count = finished.count;
  return finished.total;
}

// What the walk under way has counted so far.
WalkSoFar so_far(const SlicedWalkState& state) {
  return {state.under_way->total_, state.under_way->count_, state.span.slices};
}

// The walk has ended in this call: its figures are kept, numbered.
void keep_ended_walk(SlicedWalkState& state, filesize_t total, size_t count, WalkOutcome walked) {
  walked.span = state.span;
  walked.span.ended = std::chrono::system_clock::now();
  walked.span.ended_monotonic = steady_clock::now();
  walked.walk_number = ++state.walks_ended;
  state.last_finished = FinishedWalk{
      total, count, std::move(walked), state.priv, state.skip_multilink_files, state.began};
  state.under_way.reset();
}

}  // namespace

filesize_t walk_a_slice(const std::string& path, const KeptWalkCall& call, SlicedWalkState& state,
                        size_t* file_count, WalkOutcome& outcome) {
  if (rests(state, call)) {
    CostTimer timer;
    WalkCost cost;
    timer.stop(cost);
    filesize_t total = last_finished_figures(*state.last_finished, cost, file_count, outcome);
    outcome.rested = true;
    return total;
  }
  WalkProgress& progress = walk_under_way(state, call);
  NoObserver none;
  WalkOutcome walked;
  size_t count = 0;
  filesize_t total;
  // A slice of nanoseconds::max() would never be spent: the walk looks at no clock.
  std::optional<std::chrono::nanoseconds> slice;
  if (call.slice != std::chrono::nanoseconds::max()) slice = call.slice;
  try {
    total = timed_measure(path, call.priv, &count, call.skip_multilink_files, slice, walked, none,
                          &progress, &call.job);
  } catch (...) {
    state.under_way.reset();  // what it kept went with the walker
    throw;
  }
  if (file_count != nullptr) *file_count = 0;
  if (walked.status == WALK_FAILED) {
    state.under_way.reset();
    outcome = std::move(walked);
    return 0;
  }
  state.span.slices += 1;
  state.span.wall += walked.cost.wall;
  state.span.thread_cpu += walked.cost.thread_cpu;
  const WalkCost cost = walked.cost;
  if (!walked.budget_spent) keep_ended_walk(state, total, count, std::move(walked));
  if (const FinishedWalk* last = last_answer(state, call)) {
    total = last_finished_figures(*last, cost, file_count, outcome);
    if (state.under_way) outcome.under_way = so_far(state);
    return total;
  }
  // No walk done as this call asks has ended: what this one has counted so
  // far, a lower bound.
  walked.budget_spent = false;
  walked.walk_unfinished = true;
  walked.status = WALK_LOWER_BOUND;
  walked.span = state.span;
  walked.under_way = so_far(state);
  outcome = std::move(walked);
  if (file_count != nullptr) *file_count = count;
  return total;
}

}  // namespace tarvok_walk
