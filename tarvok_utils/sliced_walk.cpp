// One slice of a walk done in slices: going on with the walk under way (or
// beginning one), keeping its place when the slice is spent, and keeping
// its figures once it ends.
#include "sliced_walk.h"

#include <chrono>
#include <cstddef>
#include <string>

#include "measurement.h"
#include "walk_clock.h"

namespace tarvok_walk {

namespace {

// The walk under way, begun anew when there is none or it was begun for
// another identity or another choice of files.
WalkProgress& walk_under_way(SlicedWalkState& state, priv_state priv, bool skip_multilink_files) {
  if (state.under_way && state.priv == priv && state.skip_multilink_files == skip_multilink_files)
    return *state.under_way;
  state.under_way.emplace();
  state.priv = priv;
  state.skip_multilink_files = skip_multilink_files;
  state.span = WalkSpan{};
  return *state.under_way;
}

// The figures a call returns once some walk has ended: that walk's, with
// this call's own cost.
filesize_t last_finished_figures(const FinishedWalk& finished, const WalkCost& cost,
                                 size_t* file_count, WalkOutcome& outcome) {
  outcome = finished.outcome;
  outcome.cost = cost;
  if (file_count != nullptr) *file_count = finished.count;
  return finished.total;
}

}  // namespace

filesize_t walk_a_slice(const std::string& path, priv_state priv, bool skip_multilink_files,
                        std::chrono::nanoseconds slice, SlicedWalkState& state, size_t* file_count,
                        WalkOutcome& outcome, const JobProcesses& job) {
  WalkProgress& progress = walk_under_way(state, priv, skip_multilink_files);
  NoObserver none;
  WalkOutcome walked;
  size_t count = 0;
  filesize_t total;
  try {
    total = timed_measure(path, priv, &count, skip_multilink_files, slice, walked, none, &progress,
                          &job);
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
  if (!walked.budget_spent) {  // the walk has ended
    walked.span = state.span;
    walked.span.ended = std::chrono::system_clock::now();
    state.last_finished = FinishedWalk{total, count, walked};
    state.under_way.reset();
  }
  if (state.last_finished)
    return last_finished_figures(*state.last_finished, walked.cost, file_count, outcome);
  // No walk has ended yet: what this one has counted so far, a lower bound.
  walked.budget_spent = false;
  walked.walk_unfinished = true;
  walked.status = WALK_LOWER_BOUND;
  walked.span = state.span;
  outcome = std::move(walked);
  if (file_count != nullptr) *file_count = count;
  return total;
}

}  // namespace tarvok_walk
