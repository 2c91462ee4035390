// The timed walk behind ManualExecDirMonitor::GetDiskUsage.
#include "tarvok/diskwatch.h"

#include <ctime>

#include "tarvok/directory.h"
#include "tarvok/tarvok_debug.h"

namespace {

// A walk that takes longer than this many seconds is reported in the log.
constexpr time_t kSlowScanSeconds = 10;

}  // namespace

DiskUsage ManualExecDirMonitor::GetDiskUsage(priv_state desired_priv, bool skip_multilink_files) {
  return Measure(desired_priv, skip_multilink_files, nullptr);
}

DiskUsageReport ManualExecDirMonitor::GetDiskUsageReport(priv_state desired_priv,
                                                         bool skip_multilink_files) {
  DiskUsageReport report{};
  report.usage = Measure(desired_priv, skip_multilink_files, &report.outcome);
  return report;
}

// The walk and its timing; the outcome through `outcome` unless it is null.
DiskUsage ManualExecDirMonitor::Measure(priv_state desired_priv, bool skip_multilink_files,
                                        WalkOutcome* outcome) {
  DiskUsage du{0, 0};
  // Built before the clock starts and destroyed after the log line, so that
  // neither counts towards the measured time.
  Directory dir(workingDir.c_str(), desired_priv);
  dir.SetTimeBudget(walkTimeBudget);
  if (KeepsWalks()) {
    dir.SetSlicedWalk(&keptWalk);
    dir.SetWalkInterval(walkInterval);
  }
  dir.SetJobProcesses(jobProcesses);

  time_t begin_time = time(nullptr);
  du.execute_size = outcome != nullptr
                        ? dir.GetDirectorySize(&du.file_count, skip_multilink_files, outcome)
                        : dir.GetDirectorySize(&du.file_count, skip_multilink_files);
  time_t scan_time = time(nullptr) - begin_time;

  if (scan_time > kSlowScanSeconds) {
    // A fixed text without our usual prefix: readers of host logs match it.
    dprintf(D_ALWAYS, "It took %ld seconds to determine DiskUsage: %lld for %ld dirs+files\n",
            static_cast<long>(scan_time), static_cast<long long>(du.execute_size),
            static_cast<long>(du.file_count));
  }
  return du;
}
