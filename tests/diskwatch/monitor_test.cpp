// Tests of ManualExecDirMonitor against a scripted double of the library and
// the clock: the order of the steps, the slow-walk log line, what passes
// through unchanged and how exceptions leave.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "fake_library.h"
#include "tarvok/directory.h"
#include "tarvok/diskwatch.h"
#include "tarvok/tarvok_debug.h"
#include "tarvok/tarvok_priv.h"

namespace {

using Events = std::vector<std::string>;

static_assert(!std::is_default_constructible_v<ManualExecDirMonitor>,
              "a monitor must not exist without a path");
static_assert(std::is_convertible_v<const std::string&, ManualExecDirMonitor>,
              "a path converts implicitly to its monitor");
static_assert(!std::is_abstract_v<ExecDirMonitor> && std::has_virtual_destructor_v<ExecDirMonitor>);

class MonitorTest : public testing::Test {
 protected:
  void SetUp() override { fake_library_reset(); }
  FakeLibrary& fake = fake_library();
};

// Sizes and counts beyond 32 bits, so that a conversion that narrows shows.
constexpr filesize_t kBigSize = 5'000'000'000'123;
constexpr size_t kBigCount = 4'294'967'301;

struct ScanTimeCase {
  const char* label;           // the test name's suffix: what the case shows
  time_t constructor_seconds;  // spent building the Directory, before the clock starts
  time_t walk_seconds;         // difference between the two clock readings
  bool logged;
};

// Names a parameterised case by its label, so that the test names stay
// readable and the same from build to build.
template <typename Case>
std::string case_label(const testing::TestParamInfo<Case>& info) {
  return info.param.label;
}

void PrintTo(const ScanTimeCase& scan_time_case, std::ostream* os) { *os << scan_time_case.label; }

class ScanTimeTest : public MonitorTest, public testing::WithParamInterface<ScanTimeCase> {};

TEST_P(ScanTimeTest, LogsOnlyWalksLongerThanTenSeconds) {
  const ScanTimeCase& c = GetParam();
  fake.constructor_seconds = c.constructor_seconds;
  fake.walk_seconds = c.walk_seconds;
  fake.sizes = {kBigSize};
  fake.count = kBigCount;

  ManualExecDirMonitor monitor(std::string("/exec/dir_42"));
  DiskUsage usage = monitor.GetDiskUsage(PRIV_USER, true);

  EXPECT_EQ(usage.execute_size, kBigSize);
  EXPECT_EQ(usage.file_count, kBigCount);
  if (!c.logged) {
    EXPECT_EQ(fake.events, (Events{"construct", "clock", "walk", "clock", "destroy"}));
    EXPECT_TRUE(fake.log_lines.empty());
    return;
  }
  EXPECT_EQ(fake.events, (Events{"construct", "clock", "walk", "clock", "log", "destroy"}));
  ASSERT_EQ(fake.log_lines.size(), 1u);
  EXPECT_EQ(fake.log_categories[0], D_ALWAYS);
  EXPECT_EQ(fake.log_lines[0], "It took " + std::to_string(c.walk_seconds) +
                                   " seconds to determine DiskUsage: 5000000000123 for "
                                   "4294967301 dirs+files\n");
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, ScanTimeTest,
    testing::Values(ScanTimeCase{"within_one_second", 0, 0, false},
                    ScanTimeCase{"exactly_the_threshold", 0, 10, false},
                    ScanTimeCase{"just_over_the_threshold", 0, 11, true},
                    ScanTimeCase{"clock_jumped_forward", 0, 3600, true},
                    ScanTimeCase{"clock_set_back", 0, -20, false},
                    ScanTimeCase{"slow_construction_is_not_timed", 30, 0, false},
                    ScanTimeCase{"slow_construction_does_not_hide_a_slow_walk", 30, 11, true}),
    case_label<ScanTimeCase>);

TEST_F(MonitorTest, PassesPathPrivilegeAndSkipFlagThrough) {
  struct Case {
    priv_state priv;
    bool skip;
  };
  const std::string path = "/var/lib/tarvok/execute/dir_7 with space";
  ManualExecDirMonitor monitor(path);
  for (Case c : {Case{PRIV_UNKNOWN, false}, Case{PRIV_FILE_OWNER, true}, Case{PRIV_ROOT, false},
                 Case{_priv_state_threshold, true}}) {
    monitor.GetDiskUsage(c.priv, c.skip);
    EXPECT_EQ(fake.dirpath, path);
    EXPECT_EQ(fake.priv, c.priv);
    EXPECT_EQ(fake.skip_multilink_files, c.skip);
  }
}

// A walk has no time budget until the host sets one; once set, the budget
// reaches every later walk unchanged (0 included) until it is taken back.
// The steps and the slow-walk line stay the same either way.
TEST_F(MonitorTest, WalkTimeBudgetReachesEveryLaterWalk) {
  using std::chrono::nanoseconds;
  struct Step {
    bool set;                           // call SetWalkTimeBudget before this walk
    std::optional<nanoseconds> given;   // with this budget
    std::optional<nanoseconds> walked;  // the budget the walk had
  };
  const nanoseconds half_second = std::chrono::milliseconds(500);
  fake.walk_seconds = 11;
  ManualExecDirMonitor monitor(std::string("/d"));
  for (const Step& step : {Step{false, {}, std::nullopt}, Step{true, half_second, half_second},
                           Step{false, {}, half_second}, Step{true, nanoseconds(0), nanoseconds(0)},
                           Step{true, std::nullopt, std::nullopt}}) {
    if (step.set) monitor.SetWalkTimeBudget(step.given);
    fake.events.clear();
    fake.log_lines.clear();
    monitor.GetDiskUsage(PRIV_UNKNOWN, false);
    EXPECT_EQ(fake.time_budget, step.walked);
    EXPECT_EQ(fake.events, (Events{"construct", "clock", "walk", "clock", "log", "destroy"}));
    EXPECT_EQ(fake.log_lines.size(), 1u);
  }
}

// A monitor walks whole trees until the host sets a slice; from then on,
// every walk goes on with the one walk in slices that the monitor keeps, of
// that slice, until it is taken back. A copy of the monitor keeps its own.
TEST_F(MonitorTest, WalkSliceKeepsOneWalkForEveryLaterCall) {
  using std::chrono::milliseconds;
  ManualExecDirMonitor monitor(std::string("/d"));
  monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  EXPECT_EQ(fake.sliced_walk, nullptr);

  monitor.SetWalkSlice(milliseconds(50));
  monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  const SlicedWalk* kept = fake.sliced_walk;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->slice(), milliseconds(50));
  monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  EXPECT_EQ(fake.sliced_walk, kept);

  ManualExecDirMonitor copy = monitor;
  copy.GetDiskUsage(PRIV_UNKNOWN, false);
  ASSERT_NE(fake.sliced_walk, nullptr);
  EXPECT_NE(fake.sliced_walk, kept);
  EXPECT_EQ(fake.sliced_walk->slice(), milliseconds(50));

  monitor.SetWalkSlice(std::nullopt);
  monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  EXPECT_EQ(fake.sliced_walk, nullptr);
}

// An interval makes the monitor keep a walk between calls, whole when no
// slice is set (a walk of one slice that never runs out), and reaches the
// walks with the slice, if any, until it is taken back.
TEST_F(MonitorTest, WalkIntervalKeepsAWalkAndReachesIt) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  ManualExecDirMonitor monitor(std::string("/d"));
  monitor.SetWalkInterval(hours(1));
  monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  ASSERT_NE(fake.sliced_walk, nullptr);
  EXPECT_EQ(fake.sliced_walk->slice(), nanoseconds::max());
  EXPECT_EQ(fake.walk_interval, hours(1));

  monitor.SetWalkSlice(milliseconds(20));
  monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  ASSERT_NE(fake.sliced_walk, nullptr);
  EXPECT_EQ(fake.sliced_walk->slice(), milliseconds(20));
  EXPECT_EQ(fake.walk_interval, hours(1));

  monitor.SetWalkInterval(std::nullopt);
  monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  EXPECT_NE(fake.sliced_walk, nullptr) << "the slice still keeps the walk";
  EXPECT_EQ(fake.walk_interval, std::nullopt);

  monitor.SetWalkSlice(std::nullopt);
  monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  EXPECT_EQ(fake.sliced_walk, nullptr);
}

// The report is the figures and the outcome of one walk, asked for in the
// same call, with the same steps and slow-walk line as GetDiskUsage, which
// leaves the outcome to the walker.
TEST_F(MonitorTest, ReportGivesTheWalksFiguresAndOutcome) {
  fake.sizes = {kBigSize};
  fake.count = kBigCount;
  fake.walk_seconds = 11;
  fake.outcome.status = WALK_LOWER_BOUND;
  fake.outcome.walk_number = 7;
  fake.outcome.under_way = WalkSoFar{4096, 3, 2};
  ManualExecDirMonitor monitor(std::string("/d"));
  DiskUsageReport report = monitor.GetDiskUsageReport(PRIV_USER, true);
  EXPECT_TRUE(fake.outcome_asked);
  EXPECT_EQ(fake.priv, PRIV_USER);
  EXPECT_TRUE(fake.skip_multilink_files);
  EXPECT_EQ(report.usage.execute_size, kBigSize);
  EXPECT_EQ(report.usage.file_count, kBigCount);
  EXPECT_EQ(report.outcome.status, WALK_LOWER_BOUND);
  EXPECT_EQ(report.outcome.walk_number, 7u);
  ASSERT_TRUE(report.outcome.under_way.has_value());
  EXPECT_EQ(report.outcome.under_way->count, 3u);
  EXPECT_EQ(fake.events, (Events{"construct", "clock", "walk", "clock", "log", "destroy"}));
  monitor.GetDiskUsage(PRIV_USER, true);
  EXPECT_FALSE(fake.outcome_asked);
}

// The job's processes that the host gives reach every later walk, until it
// gives others (none by default); a copy of the monitor has them too.
TEST_F(MonitorTest, JobProcessesReachEveryLaterWalk) {
  ManualExecDirMonitor monitor(std::string("/d"));
  monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  EXPECT_EQ(fake.job_processes, JobProcesses{});
  const JobProcesses job{"/sys/fs/cgroup/job_7", {12, 345}};
  monitor.SetJobProcesses(job);
  for (int walk = 0; walk < 2; ++walk) {
    monitor.GetDiskUsage(PRIV_UNKNOWN, false);
    EXPECT_EQ(fake.job_processes, job);
  }
  ManualExecDirMonitor copy = monitor;
  monitor.SetJobProcesses(JobProcesses{"", {6}});
  copy.GetDiskUsage(PRIV_UNKNOWN, false);
  EXPECT_EQ(fake.job_processes, job);
  monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  EXPECT_EQ(fake.job_processes, (JobProcesses{"", {6}}));
}

TEST_F(MonitorTest, ReturnsWhatTheWalkReportedUnchanged) {
  fake.sizes = {-7};  // whatever the walker returns, even nonsense, is not adjusted
  fake.count = 0;
  ManualExecDirMonitor monitor(std::string("/d"));
  DiskUsage usage = monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  EXPECT_EQ(usage.execute_size, -7);
  EXPECT_EQ(usage.file_count, 0u);
}

TEST_F(MonitorTest, CountIsZeroWhenTheWalkStoresNone) {
  fake.sizes = {4096};
  fake.count.reset();
  ManualExecDirMonitor monitor(std::string("/d"));
  DiskUsage usage = monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  EXPECT_EQ(usage.execute_size, 4096);
  EXPECT_EQ(usage.file_count, 0u);
}

TEST_F(MonitorTest, EveryCallWalksAnew) {
  fake.sizes = {4096, 8192};
  ManualExecDirMonitor monitor(std::string("/d"));
  EXPECT_EQ(monitor.GetDiskUsage(PRIV_UNKNOWN, false).execute_size, 4096);
  EXPECT_EQ(monitor.GetDiskUsage(PRIV_UNKNOWN, false).execute_size, 8192);
  EXPECT_EQ(fake.walks, 2);
  EXPECT_EQ(fake.live_directories, 0);
}

struct ExceptionCase {
  const char* label;    // the test name's suffix
  const char* thrower;  // which call of the double throws
  Events events;        // what happened before the exception left GetDiskUsage
};

void PrintTo(const ExceptionCase& exception_case, std::ostream* os) { *os << exception_case.label; }

class MonitorExceptionTest : public MonitorTest,
                             public testing::WithParamInterface<ExceptionCase> {};

TEST_P(MonitorExceptionTest, PassesThroughAfterReleasingTheDirectory) {
  const ExceptionCase& c = GetParam();
  const std::string thrower = c.thrower;
  fake.constructor_throws = thrower == "constructor";
  fake.walk_throws = thrower == "walk";
  fake.log_throws = thrower == "log";
  fake.walk_seconds = 11;  // so that the log line is attempted when the walk succeeds

  ManualExecDirMonitor monitor(std::string("/d"));
  try {
    monitor.GetDiskUsage(PRIV_USER, false);
    ADD_FAILURE() << "no exception from GetDiskUsage";
  } catch (const FakeFailure& failure) {
    EXPECT_EQ(failure.where, thrower);
  }
  EXPECT_EQ(fake.events, c.events);
  EXPECT_EQ(fake.live_directories, 0);

  // The monitor is as it was: the next call starts afresh and succeeds.
  fake_library_reset();
  fake.sizes = {512};
  EXPECT_EQ(monitor.GetDiskUsage(PRIV_USER, false).execute_size, 512);
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, MonitorExceptionTest,
    testing::Values(
        ExceptionCase{"from_the_constructor", "constructor", {"construct"}},
        ExceptionCase{"from_the_walk", "walk", {"construct", "clock", "walk", "destroy"}},
        ExceptionCase{
            "from_the_log_line", "log", {"construct", "clock", "walk", "clock", "log", "destroy"}}),
    case_label<ExceptionCase>);

// A monitor that declares itself unfit still measures when asked.
class UnfitMonitor : public ManualExecDirMonitor {
 public:
  explicit UnfitMonitor(const std::string& dir) : ManualExecDirMonitor(dir) { valid = false; }
};

TEST_F(MonitorTest, InvalidMonitorStillScans) {
  fake.sizes = {1024};
  UnfitMonitor monitor("/d");
  ASSERT_FALSE(monitor.IsValid());
  EXPECT_EQ(monitor.GetDiskUsage(PRIV_UNKNOWN, false).execute_size, 1024);
  EXPECT_EQ(fake.walks, 1);
}

TEST_F(MonitorTest, WorksThroughTheBaseAndIsDeletedThroughIt) {
  fake.sizes = {2048};
  // A path too long for the string's inline buffer, so that a destructor
  // that did not reach the derived class would leak it (and the sanitizer
  // build reports the leak or the mismatched delete).
  std::unique_ptr<ExecDirMonitor> monitor =
      std::make_unique<ManualExecDirMonitor>(std::string(200, 'x'));
  EXPECT_TRUE(monitor->IsValid());
  EXPECT_EQ(monitor->GetDiskUsage(PRIV_UNKNOWN, false).execute_size, 2048);
  EXPECT_EQ(fake.dirpath, std::string(200, 'x'));
  monitor.reset();
}

TEST(ExecDirMonitorBase, OwnVersionReportsNothingAndWalksNothing) {
  fake_library_reset();
  ExecDirMonitor monitor;
  DiskUsage usage = monitor.GetDiskUsage(PRIV_ROOT, true);
  EXPECT_EQ(usage.execute_size, 0);
  EXPECT_EQ(usage.file_count, 0u);
  EXPECT_TRUE(fake_library().events.empty());
}

}  // namespace
