// Execute-directory monitor: how much disk space a job's working directory
// takes and how many directories and files it holds.
#ifndef DISKWATCH_DISKWATCH_H
#define DISKWATCH_DISKWATCH_H

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "tarvok/directory.h"  // filesize_t, SlicedWalk, JobProcesses
#include "tarvok/tarvok_priv.h"

// One measurement of a directory tree.
struct DiskUsage {
  filesize_t execute_size;  // total size of the tree in bytes, as the walk reports it
  size_t file_count;        // directories and files that the walk counted
};

// One measurement with how the walk behind it ended: what a host that
// holds a job to a limit needs from one call.
struct DiskUsageReport {
  DiskUsage usage;
  WalkOutcome outcome;  // as Directory::GetDirectorySize gives it
};

// What every execute-directory monitor answers: the disk usage of its directory.
class ExecDirMonitor {
 public:
  ExecDirMonitor() = default;
  ExecDirMonitor(const ExecDirMonitor&) = default;
  ExecDirMonitor(ExecDirMonitor&&) = default;
  ExecDirMonitor& operator=(const ExecDirMonitor&) = default;
  ExecDirMonitor& operator=(ExecDirMonitor&&) = default;
  // Defined here, not in diskwatch.cpp, so that a host deriving its own
  // monitor needs none of the module's object code.
  virtual ~ExecDirMonitor() = default;

  // A monitor that measures nothing reports an empty directory.
  virtual DiskUsage GetDiskUsage(priv_state /*desired_priv*/, bool /*skip_multilink_files*/) {
    return DiskUsage{0, 0};
  }

  bool IsValid() const { return valid; }

 protected:
  bool valid = false;  // the monitor is fit for use; set by derived classes
};

// Measures its directory by walking the whole tree anew on every call.
class ManualExecDirMonitor : public ExecDirMonitor {
 public:
  ManualExecDirMonitor() = delete;
  // Not explicit: a path converts to the monitor that measures it.
  ManualExecDirMonitor(const std::string& dir) : workingDir(dir) { valid = true; }

  // Walks workingDir under `desired_priv` and returns what the walk found.
  // Logs a walk that took more than 10 seconds. Exceptions from the walker
  // pass through unchanged.
  DiskUsage GetDiskUsage(priv_state desired_priv, bool skip_multilink_files) override;

  // GetDiskUsage, and how the walk ended (its status, a walk in slices'
  // walk number and span, what a walk under way has counted so far, the
  // call's cost), without reading Directory::LastWalkOutcome.
  DiskUsageReport GetDiskUsageReport(priv_state desired_priv, bool skip_multilink_files);

  // The wall-clock time that each later walk may take (Directory's
  // SetTimeBudget); std::nullopt, the default, sets none. A walk that runs
  // out of it returns what it counted, a lower bound, and says so in
  // Directory::LastWalkOutcome.
  void SetWalkTimeBudget(std::optional<std::chrono::nanoseconds> budget) {
    walkTimeBudget = budget;
  }

  // Walks in slices of at most `slice` of wall-clock time each (Directory's
  // SetSlicedWalk): each later call goes on with the walk under way, and
  // returns the figures of the last walk that ended, or, before any has,
  // what the walk under way has counted so far (a lower bound, said in
  // Directory::LastWalkOutcome). std::nullopt, the default, walks the whole
  // tree on every call and keeps nothing between calls; setting it again
  // begins anew. The kept walk is a value of the monitor's: a copy of the
  // monitor goes on from where the original stood, apart from it.
  void SetWalkSlice(std::optional<std::chrono::nanoseconds> slice) {
    walkSlice = slice;
    keptWalk = SlicedWalk(slice.value_or(std::chrono::nanoseconds::max()));
  }

  // Walks begin at most once per `interval` (Directory's SetWalkInterval):
  // once a walk has ended, calls until `interval` has passed since it began
  // return its figures at once, touching nothing of the tree. With no slice
  // set, each walk is whole, and its figures are kept for the calls that
  // rest. std::nullopt, the default, begins a walk at every call that finds
  // none under way. The time budget does not apply to walks kept so.
  void SetWalkInterval(std::optional<std::chrono::nanoseconds> interval) {
    walkInterval = interval;
  }

  // The job's processes, whose removed files each later walk also counts
  // (Directory's SetJobProcesses): beside the tree's figures, in
  // Directory::LastWalkOutcome (held_unlinked_bytes, held_unlinked_files),
  // never in the DiskUsage. Empty, the default, counts none.
  void SetJobProcesses(JobProcesses processes) { jobProcesses = std::move(processes); }

 private:
  DiskUsage Measure(priv_state desired_priv, bool skip_multilink_files, WalkOutcome* outcome);
  bool KeepsWalks() const { return walkSlice.has_value() || walkInterval.has_value(); }

  std::string workingDir;  // the directory measured
  // How long each walk may take; none: every walk runs to its end.
  std::optional<std::chrono::nanoseconds> walkTimeBudget;
  // How long each slice may take; none: every walk is whole.
  std::optional<std::chrono::nanoseconds> walkSlice;
  // How often walks begin; none: whenever a call finds none under way.
  std::optional<std::chrono::nanoseconds> walkInterval;
  // The walk kept between calls, with a slice or an interval; it holds
  // nothing otherwise.
  SlicedWalk keptWalk{std::chrono::nanoseconds::max()};
  JobProcesses jobProcesses;  // whose removed files to count; none by default
};

#endif
