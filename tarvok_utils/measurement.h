// The whole measurement of a directory tree: opening the start, taking the
// owner's identity, walking, and timing it (measure, timed_measure), with
// the outcome it gives.
#ifndef TARVOK_UTILS_MEASUREMENT_H
#define TARVOK_UTILS_MEASUREMENT_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "fs_identity.h"
#include "held_files.h"
#include "tarvok/directory.h"
#include "tarvok/tarvok_priv.h"
#include "tree_walker.h"
#include "unique_fd.h"
#include "walk_clock.h"
#include "walk_progress.h"
#include "walk_records.h"

namespace tarvok_walk {

// Root reads a job's tree as the job would, for the states that stand for the job.
bool reads_as_owner(priv_state priv, const struct statx& start);

// A measurement that failed: one D_ERROR line, and an outcome that says why.
void report_failure(const std::string& path, WalkOutcome failure, WalkOutcome& outcome);

// Opens the starting directory as a location (O_PATH), found with the
// process's own identity, and stats it into `start`. Symbolic links in the
// path's earlier components are resolved, but one in its last component is
// refused like any other symbolic link of the tree. Returns the descriptor,
// or -1 with the reason in `failure`.
int open_start(const std::string& path, struct statx& start, WalkOutcome& failure);

// The whole measurement: the start, the identity it is read with, the walk.
// With `kept`, one slice of a walk done in slices: it goes on with the walk
// that `kept` holds (or begins it), pauses once `time_budget` is spent and
// leaves there where it stands and what it counted.
// With `job`, the removed files that its processes hold are counted first
// (see held_files.h).
template <class Observer>
filesize_t measure(const std::string& path, priv_state priv, size_t* file_count,
                   bool skip_multilink_files, std::optional<std::chrono::nanoseconds> time_budget,
                   WalkOutcome& outcome, Observer& observer, WalkProgress* kept = nullptr,
                   const JobProcesses* job = nullptr) {
  std::optional<TimeBudget> budget;
  if (time_budget)
    budget = TimeBudget{observer.budget_clock(BudgetReading::start), *time_budget,
                        [&observer] { return observer.budget_clock(BudgetReading::look); }};
  if (file_count != nullptr) *file_count = 0;
  outcome = WalkOutcome();
  struct statx start;
  WalkOutcome start_failure;
  UniqueFd location(open_start(path, start, start_failure));
  if (location.get() < 0) {
    report_failure(path, std::move(start_failure), outcome);
    return 0;
  }
  // The job's removed files, read as the host: before the owner's identity
  // is taken. A slice whose time they took keeps its place among them, and
  // the tree's walk begins once they are counted.
  HeldFiles held = kept ? std::move(kept->held_files_) : HeldFiles{};
  if (!count_held_files(job, location.get(), start, budget, kept != nullptr, held) && kept) {
    outcome.status = WALK_LOWER_BOUND;
    outcome.budget_spent = true;
    report_held_files(job, held, outcome);
    kept->held_files_ = std::move(held);
    return 0;
  }
  TreeWalker walker(path, skip_multilink_files, kept ? std::move(*kept) : WalkProgress{});
  // Before the owner's identity is taken, which has no capabilities.
  if (kept) walker.find_kept_level_by_handle(location.get());
  std::optional<ThreadFsIdentity> owner;
  if (reads_as_owner(priv, start)) {
    owner.emplace(user_fs_identity(start.stx_uid, start.stx_gid));
    if (owner->error() != 0) {
      report_failure(path, failed_outcome(owner->error(), "cannot take the owner's identity"),
                     outcome);
      return 0;
    }
  }
  observer.found_start();
  UniqueFd start_dir(openat(location.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (start_dir.get() < 0) {
    report_failure(path, failed_outcome(errno), outcome);
    return 0;
  }
  location.reset();
  if (budget) walker.limit_time(*budget, kept != nullptr);
  walker.walk(start_dir.release(), start, observer);
  if (kept) *kept = walker.take_progress();
  WalkOutcome walked = walker.outcome();
  if (walked.status == WALK_FAILED) {
    report_failure(path, std::move(walked), outcome);
    return 0;
  }
  outcome = std::move(walked);
  report_held_files(job, held, outcome);
  if (kept) kept->held_files_ = std::move(held);
  if (file_count != nullptr) *file_count = walker.entry_count();
  return walker.total();
}

// measure, and what it cost in time, into the outcome's cost.
template <class Observer>
filesize_t timed_measure(const std::string& path, priv_state priv, size_t* file_count,
                         bool skip_multilink_files,
                         std::optional<std::chrono::nanoseconds> time_budget, WalkOutcome& outcome,
                         Observer& observer, WalkProgress* kept = nullptr,
                         const JobProcesses* job = nullptr) {
  CostTimer timer;
  filesize_t total = measure(path, priv, file_count, skip_multilink_files, time_budget, outcome,
                             observer, kept, job);
  timer.stop(outcome.cost);
  return total;
}

}  // namespace tarvok_walk

#endif
