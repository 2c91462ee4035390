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
    walksInSlices = slice.has_value();
    slicedWalk = SlicedWalk(slice.value_or(std::chrono::nanoseconds::zero()));
  }

  // The job's processes, whose removed files each later walk also counts
  // (Directory's SetJobProcesses): beside the tree's figures, in
  // Directory::LastWalkOutcome (held_unlinked_bytes, held_unlinked_files),
  // never in the DiskUsage. Empty, the default, counts none.
  void SetJobProcesses(JobProcesses processes) { jobProcesses = std::move(processes); }

 private:
  std::string workingDir;  // the directory measured
  // How long each walk may take; none: every walk runs to its end.
  std::optional<std::chrono::nanoseconds> walkTimeBudget;
  // Whether walks are done in slices, and the walk kept between calls; it
  // holds nothing while walks are whole.
  bool walksInSlices = false;
  SlicedWalk slicedWalk{std::chrono::nanoseconds::zero()};
  JobProcesses jobProcesses;  // whose removed files to count; none by default
};

#endif
