// A walk with a time budget: stopped on time, it returns what it counted as a
// lower bound that says the budget ran out; not reached, it changes nothing.
// And what every walk reports it cost.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "directory_walk_observer.h"
#include "scratch_dir.h"
#include "tarvok/directory.h"
#include "walk_harness.h"
#include "walk_records.h"
#include "walker_oracles.h"

namespace {

using std::chrono::nanoseconds;
using testing_support::allocated_bytes;
using testing_support::ScratchDir;
using namespace walker_testing;

void make_directory(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
}

// The descriptors the process has open now.
size_t open_descriptors() {
  size_t count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  while (readdir(fds) != nullptr) ++count;
  closedir(fds);
  return count;
}

// A budget counted on a clock of the test's own: it stands still until the
// walk enters the directory `jump_depth` levels below the start, then jumps
// an hour ahead. Counts its readings.
class ClockJumpingObserver : public DirectoryWalkObserver {
 public:
  explicit ClockJumpingObserver(size_t jump_depth) : jump_depth_(jump_depth) {}
  void entered(size_t depth) override {
    if (depth == jump_depth_) now_ += std::chrono::hours(1);
  }
  nanoseconds budget_clock(BudgetReading) override {
    ++readings;
    return now_;
  }
  size_t readings = 0;

 private:
  const size_t jump_depth_;
  nanoseconds now_{0};
};

// A chain start/a/b/c with a file at its bottom and many files beside a, so
// that a clock read per entry would show. The walk runs out of time on
// entering the directory at the chosen depth: it has counted that directory
// (and those above it), and stops before reading it. Without a jump the
// budget is never reached and the figures are the whole tree's.
TEST(DirectoryBudget, RunningOutStopsBeforeTheNextReadWithWhatWasCounted) {
  ScratchDir scratch;
  const std::vector<std::string> chain = {"a", "a/b", "a/b/c"};
  for (const std::string& dir : chain) ASSERT_NO_FATAL_FAILURE(make_directory(scratch / dir));
  const std::string bottom = scratch.write_file("a/b/c/f", std::string(5000, 'f'));
  constexpr int kFilesBesideA = 100;
  long long beside_bytes = 0;
  for (int i = 0; i < kFilesBesideA; ++i)
    beside_bytes += allocated_bytes(scratch.write_file("g" + std::to_string(i), "g"));
  // The files beside a are listed before or after it, as the file system likes.
  std::vector<long long> chain_bytes = {0};  // of a, a/b, a/b/c, taken in turn
  for (const std::string& dir : chain)
    chain_bytes.push_back(chain_bytes.back() + allocated_bytes(scratch / dir));
  const Figures whole = {chain_bytes.back() + allocated_bytes(bottom) + beside_bytes,
                         chain.size() + 1 + kFilesBesideA};

  for (size_t jump_depth : {1u, 2u, 3u, 99u}) {
    SCOPED_TRACE(jump_depth);
    const bool runs_out = jump_depth <= chain.size();
    ClockJumpingObserver observer(jump_depth);
    WalkOutcome outcome;
    size_t count = 12345;
    const size_t descriptors_before = open_descriptors();
    filesize_t total =
        measure_directory_observed(scratch.path().c_str(), PRIV_UNKNOWN, &count, false, observer,
                                   &outcome, std::chrono::seconds(1));
    EXPECT_EQ(open_descriptors(), descriptors_before);
    EXPECT_EQ(outcome.budget_spent, runs_out);
    EXPECT_EQ(outcome.status, runs_out ? WALK_LOWER_BOUND : WALK_COMPLETE);
    EXPECT_EQ(outcome.directories_not_entered, 0u);
    EXPECT_EQ(outcome.entries_without_size, 0u);
    if (!runs_out) {
      EXPECT_EQ((Figures{total, count}), whole);
      // One reading to start the budget, then one before each read of a
      // directory and one after every kStepsPerLook entries read ("." and
      // ".." among them), never one per entry.
      const size_t reads = 2 * outcome.cost.directories_read;
      EXPECT_LE(observer.readings, 1 + reads + (count + reads) / tarvok_walk::kStepsPerLook);
      continue;
    }
    // The directories down to the one entered, and whichever files beside a
    // were listed before a: never anything below that directory.
    const size_t files_beside = count - jump_depth;
    EXPECT_LE(files_beside, static_cast<size_t>(kFilesBesideA)) << count;
    EXPECT_GE(total, chain_bytes[jump_depth]);
    EXPECT_LE(total, chain_bytes[jump_depth] + beside_bytes);
    EXPECT_LE(total, whole.total);
    EXPECT_EQ(outcome.cost.directories_read, 1 + jump_depth);
    EXPECT_EQ(outcome.cost.entries_stated, count);
  }
  // Without a budget, the walk never looks at a clock.
  ClockJumpingObserver unlimited(1);
  size_t count = 0;
  measure_directory_observed(scratch.path().c_str(), PRIV_UNKNOWN, &count, false, unlimited);
  EXPECT_EQ(count, whole.count);
  EXPECT_EQ(unlimited.readings, 0u);
}

// A budget clock of the test's own that moves `step` on each time the walk
// enters a directory, and records the time of each look.
class SteppingClockObserver : public DirectoryWalkObserver {
 public:
  SteppingClockObserver(nanoseconds start, nanoseconds step) : now_(start), step_(step) {}
  void entered(size_t) override { now_ += step_; }
  nanoseconds budget_clock(BudgetReading reading) override {
    if (reading == BudgetReading::look) looks.push_back(now_);
    return now_;
  }
  std::vector<nanoseconds> looks;  // the time of each look, in turn

 private:
  nanoseconds now_;
  const nanoseconds step_;
};

// The walk never stops before its budget is spent, and stops at the first
// look that sees it spent: the one before it reads the directory whose
// entering spent it. The tree: a chain of 40 directories, the clock moving
// 1 ms on entering each; some budgets are whole numbers of steps, so that a
// look sees exactly the budget elapsed.
TEST(DirectoryBudget, NeverSpentBeforeItsTimeAndStoppedAtTheFirstLookAfter) {
  ScratchDir scratch;
  std::string dir = scratch.path();
  for (int level = 0; level < 40; ++level) ASSERT_NO_FATAL_FAILURE(make_directory(dir += "/d"));
  const nanoseconds step = std::chrono::milliseconds(1), start = std::chrono::hours(5);
  for (nanoseconds budget :
       {step, 8 * step, 10 * step + nanoseconds(1), 10 * step - nanoseconds(1)}) {
    SCOPED_TRACE("budget " + std::to_string(budget.count()) + " ns");
    SteppingClockObserver clock(start, step);
    WalkOutcome outcome;
    measure_directory_observed(scratch.path().c_str(), PRIV_UNKNOWN, nullptr, false, clock,
                               &outcome, budget);
    ASSERT_TRUE(outcome.budget_spent);
    ASSERT_FALSE(clock.looks.empty());
    EXPECT_GE(clock.looks.back() - start, budget);
    EXPECT_LT(clock.looks.back() - start, budget + step);
    for (size_t look = 0; look + 1 < clock.looks.size(); ++look)
      EXPECT_LT(clock.looks[look] - start, budget) << "look " << look << " saw the budget spent";
  }
}

// A budget clock of the test's own that stands still until its `spent_at`th
// look, which sees an hour gone.
class SpentAtALookObserver : public DirectoryWalkObserver {
 public:
  explicit SpentAtALookObserver(size_t spent_at) : spent_at_(spent_at) {}
  void entered(size_t) override {}
  nanoseconds budget_clock(BudgetReading reading) override {
    if (reading == BudgetReading::look && ++looks_ == spent_at_) now_ += std::chrono::hours(1);
    return now_;
  }

 private:
  const size_t spent_at_;
  size_t looks_ = 0;
  nanoseconds now_{0};
};

// A directory whose whole listing comes in one read: the walk still looks
// at the clock every few dozen entries, and stops in the middle of it, a
// few dozen entries after its budget was spent, with what it counted.
TEST(DirectoryBudget, RunsOutInTheMiddleOfAListing) {
  ScratchDir scratch;
  constexpr size_t kFiles = 1000;
  for (size_t file = 0; file < kFiles; ++file) scratch.write_file("f" + std::to_string(file), "");
  for (size_t spent_at : {2u, 3u}) {
    SCOPED_TRACE("spent at look " + std::to_string(spent_at));
    SpentAtALookObserver clock(spent_at);
    WalkOutcome outcome;
    size_t count = 0;
    measure_directory_observed(scratch.path().c_str(), PRIV_UNKNOWN, &count, false, clock, &outcome,
                               std::chrono::minutes(1));
    EXPECT_TRUE(outcome.budget_spent);
    EXPECT_EQ(outcome.cost.directories_read, 1u);
    // The first look is before the read; each later one kStepsPerLook
    // entries further, "." and ".." among them.
    EXPECT_GT(count + 2, (spent_at - 2) * tarvok_walk::kStepsPerLook);
    EXPECT_LE(count, (spent_at - 1) * tarvok_walk::kStepsPerLook);
    EXPECT_EQ(outcome.cost.entries_stated, count);
  }
}

// Through Directory itself: a budget of 0 or less is spent at the first
// check, before anything is read, and says so here as in the thread's last
// outcome; a budget that the walk does not reach, or none, changes nothing.
TEST(DirectoryBudget, SpentAtOnceOrNotReached) {
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(make_directory(scratch / "sub"));
  const std::string file = scratch.write_file("sub/file", std::string(9000, 'x'));
  const Figures whole = {allocated_bytes(scratch / "sub") + allocated_bytes(file), 2};
  struct Case {
    std::optional<nanoseconds> budget;
    bool spent;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{std::chrono::hours(1), false},
                        Case{nanoseconds::max(), false}, Case{nanoseconds(0), true},
                        Case{std::chrono::seconds(-1), true}}) {
    SCOPED_TRACE(c.budget ? std::to_string(c.budget->count()) + " ns" : "no budget");
    Directory directory(scratch.path().c_str(), PRIV_UNKNOWN);
    directory.SetTimeBudget(c.budget);
    size_t count = 12345;
    WalkOutcome outcome;
    filesize_t total = directory.GetDirectorySize(&count, false, &outcome);
    EXPECT_EQ((Figures{total, count}), (c.spent ? Figures{0, 0} : whole));
    EXPECT_EQ(outcome.status, c.spent ? WALK_LOWER_BOUND : WALK_COMPLETE);
    EXPECT_EQ(outcome.budget_spent, c.spent);
    EXPECT_EQ(outcome.directories_not_entered, 0u);
    EXPECT_EQ(Directory::LastWalkOutcome().budget_spent, c.spent);
    EXPECT_EQ(Directory::LastWalkOutcome().status, outcome.status);
  }
}

// What a walk cost, in every outcome: the directories it opened to read
// (the start among them) and one statx per entry it looked at, also those
// it left out (with skip_multilink_files) or could not enter; and times
// that are plausible: some CPU time, never more than the wall time.
TEST(DirectoryCost, IsToldForEveryOutcome) {
  ScratchDir scratch;
  // A trailing '/' makes a directory.
  for (const std::string entry :
       {"d1/", "d1/f1", "d1/d2/", "d1/d2/f2", "f3", "closed/", "closed/inside"}) {
    if (entry.back() == '/')
      ASSERT_NO_FATAL_FAILURE(make_directory(scratch / entry));
    else
      scratch.write_file(entry, std::string(700, 'x'));
  }
  ASSERT_EQ(link((scratch / "f3").c_str(), (scratch / "f3_again").c_str()), 0);
  for (const std::string entry :
       {"", "d1", "d1/f1", "d1/d2", "d1/d2/f2", "f3", "closed", "closed/inside"})
    give_to_priv_user(scratch / entry);
  struct Case {
    const char* label;
    std::string start;
    priv_state priv;
    bool skip_multilink;
    bool closed;  // "closed" may not be read (mode 000)
    WalkStatus status;
    size_t count;
    size_t directories_read;
    size_t entries_stated;
  };
  const Case cases[] = {
      {"the whole tree", scratch.path(), PRIV_UNKNOWN, false, false, WALK_COMPLETE, 8, 4, 8},
      {"multi-link files left out", scratch.path(), PRIV_UNKNOWN, true, false, WALK_COMPLETE, 6, 4,
       8},
      {"a directory not entered", scratch.path(), PRIV_USER, false, true, WALK_LOWER_BOUND, 7, 3,
       7},
      {"a start that is missing", scratch / "missing", PRIV_UNKNOWN, false, false, WALK_FAILED, 0,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(chmod((scratch / "closed").c_str(), c.closed ? 0 : 0755), 0);
    Directory directory(c.start.c_str(), c.priv);
    size_t count = 12345;
    WalkOutcome outcome;
    directory.GetDirectorySize(&count, c.skip_multilink, &outcome);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(outcome.cost.directories_read, c.directories_read);
    EXPECT_EQ(outcome.cost.entries_stated, c.entries_stated);
    EXPECT_GT(outcome.cost.thread_cpu.count(), 0);
    EXPECT_LE(outcome.cost.thread_cpu, outcome.cost.wall);
    EXPECT_EQ(Directory::LastWalkOutcome().cost.entries_stated, c.entries_stated);
  }
}

}  // namespace
