// The removed files that a job's processes hold open or mapped: found
// through /proc and counted beside the tree's figures, in steps that keep to
// a time budget and, in a walk in slices, go on at the next call. What it
// counts and promises is stated in tarvok/directory.h ("Removed files that
// the job holds").
#ifndef TARVOK_UTILS_HELD_FILES_H
#define TARVOK_UTILS_HELD_FILES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarvok/directory.h"
#include "walk_clock.h"
#include "walk_records.h"

namespace tarvok_walk {

// A process of the job: its ID, and its start time (clock ticks after boot,
// from /proc/PID/stat) once read, which tells it from a later process given
// the same ID.
struct JobProcess {
  pid_t pid;
  std::optional<std::uint64_t> start_time;
};

// Where a count of held files stands and what it has counted: plain values,
// kept between the slices of a walk in slices.
struct HeldFiles {
  bool begun = false;
  bool ended = false;
  // Cgroups still to list, relative to the job's cgroup directory ("." for
  // itself).
  std::vector<std::string> cgroups_to_list;
  // Processes listed and still to read, the one being read first.
  std::vector<JobProcess> processes_to_read;
  size_t next_process = 0;
  // The process being read: its reading has begun; its descriptors are
  // done; where the reading of its descriptors goes on (a directory
  // offset); from which address on its mappings are still to read.
  bool reading_process = false;
  bool in_mappings = false;
  off_t descriptors_offset = 0;
  std::uint64_t mappings_from = 0;
  // Processes read so far, by ID and start time: one listed twice (given by
  // ID and in the cgroup, or moved between cgroups) is read once.
  std::set<std::pair<pid_t, std::uint64_t>> processes_read;
  std::set<std::pair<dev_t, std::uint64_t>> counted;  // by device and inode: each once
  filesize_t bytes = 0;
  size_t files = 0;
  size_t processes_done = 0;  // read to their end
  size_t not_read = 0;
  std::string first_not_read;  // "PATH: reason" of the first one
  int error = 0;               // the job's processes could not be found
  std::string failure;         // ... naming the cgroup directory and why
  size_t stated_in_call = 0;   // statx calls of the call under way
};

// Counts, or goes on counting, the removed files that `job` holds below the
// starting directory open as `start_fd` (found as `start`), with the calling
// thread's own identity. Returns false when `budget` ran out first: a
// slice (`pauses`) keeps its place in `held` to go on from; otherwise the
// count ends short. Nothing to count (`job` null or empty) ends at once.
bool count_held_files(const JobProcesses* job, int start_fd, const struct statx& start,
                      const std::optional<TimeBudget>& budget, bool pauses, HeldFiles& held);

// Puts what `held` counted, how that count ended and what the call's part of
// it cost into `outcome`; nothing when there was nothing to count.
void report_held_files(const JobProcesses* job, const HeldFiles& held, WalkOutcome& outcome);

}  // namespace tarvok_walk

#endif
