// Tests of the Directory walker's defences: against directories that are
// left and read again in parts, against entries swapped between the moment
// a directory is listed and the moment an entry is opened, and against
// leaking or exceeding its descriptors. A walk that could block or loop runs
// in a child process with a time limit, so that a regression fails instead
// of hanging the suite.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory_walk_observer.h"
#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "strace_fault.h"
#include "tarvok/directory.h"
#include "tarvok/tarvok_debug.h"
#include "walk_harness.h"
#include "walker_oracles.h"

namespace {

using testing_support::ProcessResult;
using testing_support::ScratchDir;
using namespace walker_testing;

// The descriptors the walker promises never to exceed, whatever the depth.
constexpr rlim_t kWalkerDescriptors = 18;

// Deeper than the walker keeps descriptors for, so that it hands levels'
// descriptors over and comes back to them through "..".
constexpr int kDeep = 40;

// The entries of `dir` in the order that reading it gives them.
std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = opendir(dir.c_str());
  EXPECT_NE(stream, nullptr) << dir << ": " << std::strerror(errno);
  if (stream == nullptr) return names;
  while (const struct dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  return names;
}

// How many entries reading `dir` gives after `name`.
size_t listed_after(const std::string& dir, const std::string& name) {
  std::vector<std::string> names = listing_order(dir);
  auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? 0 : static_cast<size_t>(names.end() - it - 1);
}

void make_dir(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
}

void make_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, "contents", 8), 8);
  close(fd);
}

// Makes the files `files` in `dir`, replacing those there already.
void make_files(const std::string& dir, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    const std::string path = dir + "/" + file;
    ASSERT_TRUE(unlink(path.c_str()) == 0 || errno == ENOENT)
        << path << ": " << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(make_file(path));
  }
}

// Makes `depth` nested levels below `top`, each holding the files `files`
// and one subdirectory, the next level, whose name is chosen so that the
// level lists it before at least half of the files: the walk leaves each
// level for the next with entries of it still to read. The files are made
// again after a candidate that is listed too late, for directories that
// list entries in the order they were made.
void make_levels(std::string dir, int depth, const std::vector<std::string>& files) {
  constexpr const char* kCandidates[] = {"s", "t", "u", "v", "w", "x", "y", "z",
                                         "l", "m", "n", "o", "p", "q", "r"};
  for (int level = 0; level < depth; ++level) {
    ASSERT_NO_FATAL_FAILURE(make_files(dir, files));
    std::string next;
    for (const char* candidate : kCandidates) {
      ASSERT_NO_FATAL_FAILURE(make_dir(dir + "/" + candidate));
      bool listed_early = 2 * listed_after(dir, candidate) >= files.size();
      if (!listed_early) {
        ASSERT_NO_FATAL_FAILURE(make_files(dir, files));
        listed_early = 2 * listed_after(dir, candidate) >= files.size();
      }
      if (listed_early) {
        next = dir + "/" + candidate;
        break;
      }
      ASSERT_EQ(rmdir((dir + "/" + candidate).c_str()), 0);
    }
    ASSERT_FALSE(next.empty()) << dir << " lists every candidate name late";
    dir = next;
  }
}

// Acts once, when the walk first enters a directory `depth` levels below
// the start, or for a depth of 0 when it has found the start: the walk is
// paused there until `action` returns. `action` returns an empty text, or
// what went wrong.
class ActWhenEntering : public DirectoryWalkObserver {
 public:
  ActWhenEntering(size_t depth, std::function<std::string()> action)
      : depth_(depth), action_(std::move(action)) {}
  void found_start() override { entered(0); }
  void entered(size_t depth) override {
    if (depth != depth_ || acted_) return;
    acted_ = true;
    failure_ = action_();
  }
  // Empty when the action ran and went as intended.
  std::string failure() const { return acted_ ? failure_ : "the walk never came that far"; }
  bool acted() const { return acted_; }

 private:
  size_t depth_;                         // where to act
  std::function<std::string()> action_;  // what to do there
  bool acted_ = false;                   // done already
  std::string failure_;                  // what the action reported
};

// measure_directory_observed, its figures, and through `failure` whatever
// kept the observer from acting as intended.
Figures measure_observed(const std::string& dir, ActWhenEntering& observer, std::string& failure) {
  size_t count = 0;
  filesize_t total = measure_directory_observed(dir.c_str(), PRIV_UNKNOWN, &count, false, observer);
  failure = observer.failure();
  return {total, count};
}

std::string renamed(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return "";
  return "rename " + from + ": " + std::strerror(errno);
}

// A directory read in parts, because the walk leaves it for a subdirectory
// and comes back, is read from its own beginning and resumed exactly where
// it was left: every level below lists its subdirectory before most of its
// files, the same names at every level.
TEST(WalkerReading, LevelsLeftWithEntriesToReadCountExactly) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(
      make_levels(scratch.path(), kDeep, {"a", "b", "c", "e", "g", "h", "i", "j", "k"}));
  Figures expected = du_and_find(scratch.path());
  ASSERT_EQ(expected.count, kDeep * 10u);
  expect_walk_gave(walk_in_child([&](std::string&) { return measure(scratch.path()); }), expected);
}

// A directory that is swapped for something else after its parent was
// listed and before the walk opens it: what took its place is counted as
// what it is, never entered or followed, and never blocks the walk.
struct SwapCase {
  const char* name;
  // Puts something at `path`, where the directory was; `outside` is a
  // directory outside the tree holding a file. An empty text, or what went wrong.
  std::function<std::string(const std::string& path, const std::string& outside)> replace;
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

class SwappedDirectoryTest : public testing::TestWithParam<SwapCase> {};

TEST_P(SwappedDirectoryTest, ReplacementIsCountedNotEntered) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  ScratchDir scratch, outside;
  outside.write_file("big", std::string(50000, 'o'));
  ASSERT_NO_FATAL_FAILURE(make_dir(scratch / "one"));
  ASSERT_NO_FATAL_FAILURE(make_dir(scratch / "two"));
  // The walk enters the first directory listed; the second, listed but not
  // opened yet, is swapped at that moment.
  std::string later = scratch / listing_order(scratch.path()).back();
  ActWhenEntering swapper(1, [&] {
    std::string failure = renamed(later, outside / "swapped_out");
    return failure.empty() ? GetParam().replace(later, outside.path()) : failure;
  });
  ProcessResult result = walk_in_child(
      [&](std::string& failure) { return measure_observed(scratch.path(), swapper, failure); });

  // The tree as the walk left it: the replacement stands where the
  // directory was.
  struct stat replacement;
  ASSERT_EQ(lstat(later.c_str(), &replacement), 0) << later << ": " << std::strerror(errno);
  ASSERT_FALSE(S_ISDIR(replacement.st_mode)) << "the swap was not made: " << result.err;
  expect_walk_gave(result, du_and_find(scratch.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, SwappedDirectoryTest,
    testing::Values(SwapCase{"SymbolicLinkToAnOutsideDirectory",
                             [](const std::string& path, const std::string& outside) {
                               if (symlink(outside.c_str(), path.c_str()) == 0)
                                 return std::string();
                               return "symlink " + path + ": " + std::strerror(errno);
                             }},
                    SwapCase{"Fifo",
                             [](const std::string& path, const std::string&) {
                               if (mkfifo(path.c_str(), 0644) == 0) return std::string();
                               return "mkfifo " + path + ": " + std::strerror(errno);
                             }}),
    [](const testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// A FIFO as the directory to measure: the walk says it is not a directory
// and fails, instead of waiting for a writer.
TEST(WalkerSwaps, FifoAsTheStartFailsAtOnce) {
  ScratchDir scratch;
  std::string fifo = scratch / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  ProcessResult result = walk_in_child([&](std::string& failure) {
    WalkOutcome outcome;
    Figures figures = measure(fifo, PRIV_UNKNOWN, outcome);
    if (outcome.status == WALK_FAILED) failure = fifo + ": " + outcome.reason;
    return figures;
  });
  EXPECT_EQ(result.term_signal, 0) << "the walk blocked on the FIFO";
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(fifo + ": Not a directory"), std::string::npos) << result.err;
}

// How a walk ended, as the tests below compare it.
std::string outcome_text(WalkStatus status, size_t directories_not_entered,
                         size_t directories_moved = 0, bool budget_spent = false) {
  return "status " + std::to_string(status) + ", directories not entered " +
         std::to_string(directories_not_entered) + ", directories moved " +
         std::to_string(directories_moved) + (budget_spent ? ", budget spent" : "");
}

std::string outcome_text(const WalkOutcome& outcome) {
  return outcome_text(outcome.status, outcome.directories_not_entered, outcome.directories_moved,
                      outcome.budget_spent);
}

// What a walk of `dir` under `priv` (and `budget`, counted on the
// observer's clock) in a child process reports, with `observer` acting
// during it: the figures and the outcome (outcome_text) on its standard
// output, the walker's debug notes on its standard error.
ProcessResult observed_walk_in_child(const std::string& dir, ActWhenEntering& observer,
                                     priv_state priv = PRIV_UNKNOWN,
                                     std::optional<std::chrono::nanoseconds> budget = {}) {
  testing_support::ProcessOptions options;
  options.time_limit_seconds = kWalkTimeLimitSeconds;
  return testing_support::run_in_child(
      [&] {
        dprintf_config_tool("walker_defences_test", "D_ALWAYS D_ERROR D_FULLDEBUG", nullptr);
        size_t count = 0;
        WalkOutcome outcome;
        filesize_t total = measure_directory_observed(dir.c_str(), priv, &count, false, observer,
                                                      &outcome, budget);
        if (!observer.failure().empty()) {
          std::fprintf(stderr, "%s\n", observer.failure().c_str());
          return 1;
        }
        std::printf("%s\n%s", figures_text({total, count}).c_str(), outcome_text(outcome).c_str());
        return 0;
      },
      options);
}

// After a directory moved out during the walk, so that the walk cannot find
// its way back to it, the walk goes on in that directory's parent, and the
// entries that parent lists after it still count. The tree:
//   TOP/{y/m/s/.../s, entries listed after y}
// m and then y are moved out while the walk is far below m, below the
// levels that keep a descriptor: coming back from m, the walk looks for y
// in TOP and does not find it. y holds nothing but m, so everything that
// was in the tree is counted; but from TOP alone the walk cannot know that
// y left the tree rather than went to a part of it walked already, and
// says that the figures are a lower bound. Entries made before y are listed after it
// where directories list entries newest first, and those made after it
// where they list them in the order they were made or by a hash of names.
TEST(WalkerMoves, RestOfTheDirectoryWhereTheWalkResumesCounts) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  constexpr int kLevelsBelowM = 18;
  ScratchDir scratch, outside;
  ASSERT_NO_FATAL_FAILURE(make_files(scratch.path(), {"early_0", "early_1"}));
  ASSERT_NO_FATAL_FAILURE(make_dir(scratch / "y"));
  ASSERT_NO_FATAL_FAILURE(make_dir(scratch / "y/m"));
  ASSERT_NO_FATAL_FAILURE(make_levels(scratch / "y/m", kLevelsBelowM, {}));
  for (int late = 0; listed_after(scratch.path(), "y") < 2; ++late) {
    ASSERT_LT(late, 100) << scratch.path() << " lists y last";
    ASSERT_NO_FATAL_FAILURE(make_file(scratch / ("late_" + std::to_string(late))));
  }
  Figures before = du_and_find(scratch.path());

  ActWhenEntering mover(2 + kLevelsBelowM, [&] {
    std::string failure = renamed(scratch / "y/m", outside / "m");
    return failure.empty() ? renamed(scratch / "y", outside / "y") : failure;
  });
  ProcessResult result = observed_walk_in_child(scratch.path(), mover);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, figures_text(before) + "\n" + outcome_text(WALK_LOWER_BOUND, 0, 1))
      << result.err;
}

// The path of the directory `depth` levels below `top` in a tree of
// make_levels, where each level holds one subdirectory.
std::string level_path(std::string dir, int depth) {
  for (int level = 0; level < depth; ++level) {
    std::string next;
    for (const std::string& name : listing_order(dir)) {
      struct stat st;
      if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) next = name;
    }
    EXPECT_NE(next, "") << dir << " holds no subdirectory";
    dir += "/" + next;
  }
  return dir;
}

// A name that `dir` lists after `name`: the kind of new name a directory
// renamed in place needs for a walk that resumes `dir` after it to meet it
// again. Tried as a file, then removed. Empty when there is none, as in
// directories that list entries newest first (tmpfs), where whatever takes
// a new name is listed before all the others.
std::string name_listed_after(const std::string& dir, const std::string& name) {
  for (int serial = 0; serial < 200; ++serial) {
    std::string candidate = "renamed_" + std::to_string(serial);
    make_file(dir + "/" + candidate);
    std::vector<std::string> order = listing_order(dir);
    bool after = std::find(order.begin(), order.end(), name) <
                 std::find(order.begin(), order.end(), candidate);
    unlink((dir + "/" + candidate).c_str());
    if (after) return candidate;
  }
  return "";
}

// A directory moved during the walk, while the walk is far below it (below
// the levels that keep a descriptor), to a place that the walk reaches
// afterwards or has been to already: it is walked once, and the figures
// are those of the tree walked quietly. Where the walk meets it again, it
// says that the figures are a lower bound, as a directory that moved ahead
// of the walk tells that another may have moved behind it. The tree:
//   TOP/{a/{x/<levels>, files}, s0 ... sN each with a file}
// where a lists x before some of its files, and TOP lists some siblings
// before a and some after it.
struct MoveCase {
  const char* name;
  // Where x goes: a path relative to TOP, given the siblings listed before
  // and after a, and a name that a lists after x.
  std::function<std::string(const std::string& before_a, const std::string& after_a,
                            const std::string& listed_after_x)>
      destination;
  bool met_again;             // whether the walk meets x again at its new place
  bool renamed_in_a = false;  // whether x takes the name that a lists after it
};

void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }

class MovedDirectoryTest : public testing::TestWithParam<MoveCase> {};

TEST_P(MovedDirectoryTest, IsWalkedOnce) {
  constexpr int kLevelsBelowX = 18;
  ScratchDir scratch;
  auto make_sibling = [&](int serial) {
    std::string sibling = "s" + std::to_string(serial);
    ASSERT_NO_FATAL_FAILURE(make_dir(scratch / sibling));
    ASSERT_NO_FATAL_FAILURE(make_file(scratch / (sibling + "/f")));
  };
  // Entries made before and after a and x, so that whether directories
  // list them in the order they were made or newest first, some are listed
  // before and some after; for directories that list them by a hash of
  // their names, more siblings are made until some are listed each way.
  ASSERT_NO_FATAL_FAILURE(make_sibling(0));
  ASSERT_NO_FATAL_FAILURE(make_dir(scratch / "a"));
  ASSERT_NO_FATAL_FAILURE(make_files(scratch / "a", {"f1", "f2"}));
  ASSERT_NO_FATAL_FAILURE(make_dir(scratch / "a/x"));
  ASSERT_NO_FATAL_FAILURE(make_files(scratch / "a", {"f3", "f4"}));
  ASSERT_NO_FATAL_FAILURE(make_levels(scratch / "a/x", kLevelsBelowX, {"f", "g", "h"}));
  std::string before_a, after_a;
  for (int serial = 1;; ++serial) {
    std::vector<std::string> order = listing_order(scratch.path());
    auto a = std::find(order.begin(), order.end(), "a");
    if (a != order.begin()) before_a = *std::prev(a);
    if (a != order.end() && std::next(a) != order.end()) after_a = *std::next(a);
    if (!before_a.empty() && !after_a.empty()) break;
    ASSERT_LT(serial, 100) << scratch.path() << " lists a first or last";
    ASSERT_NO_FATAL_FAILURE(make_sibling(serial));
  }
  std::string renamed_x;
  if (GetParam().renamed_in_a) {
    renamed_x = name_listed_after(scratch / "a", "x");
    if (renamed_x.empty())
      GTEST_SKIP() << scratch / "a"
                   << " lists every new name before x, as directories that list entries newest "
                      "first do: x renamed in a is never met again";
  }
  Figures quiet = du_and_find(scratch.path());

  std::string destination = scratch / GetParam().destination(before_a, after_a, renamed_x);
  ActWhenEntering mover(2 + kLevelsBelowX, [&] { return renamed(scratch / "a/x", destination); });
  ProcessResult result = observed_walk_in_child(scratch.path(), mover);

  EXPECT_EQ(du_and_find(scratch.path()).count, quiet.count);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::string outcome =
      GetParam().met_again ? outcome_text(WALK_LOWER_BOUND, 0, 1) : outcome_text(WALK_COMPLETE, 0);
  EXPECT_EQ(result.out, figures_text(du_and_find(scratch.path())) + "\n" + outcome) << result.err;
  bool noted = result.err.find("did not walk again directory " + destination +
                               ": the walk has been in it under another name") != std::string::npos;
  EXPECT_EQ(noted, GetParam().met_again) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MovedDirectoryTest,
    testing::Values(MoveCase{"RenamedInPlace",
                             [](const std::string&, const std::string&,
                                const std::string& listed_after_x) {
                               return "a/" + listed_after_x;
                             },
                             true, true},
                    MoveCase{"ToASiblingNotYetWalked",
                             [](const std::string&, const std::string& after_a,
                                const std::string&) { return after_a + "/x"; },
                             true},
                    MoveCase{"ToASiblingAlreadyWalked",
                             [](const std::string& before_a, const std::string&,
                                const std::string&) { return before_a + "/x"; },
                             false}),
    [](const testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// Acts once, when the walk enters its `nth` directory below the start
// (counted from 1, in the order it enters them): the walk is paused there,
// holding that directory stat'ed but not yet read, until `action` returns an
// empty text, or what went wrong.
class ActAtNthEntry : public DirectoryWalkObserver {
 public:
  ActAtNthEntry(size_t nth, std::function<std::string()> action)
      : nth_(nth), action_(std::move(action)) {}
  void entered(size_t) override {
    if (++entered_ == nth_) failure_ = action_();
  }
  std::string failure() const {
    return entered_ >= nth_ ? failure_ : "the walk never came that far";
  }

 private:
  size_t nth_;                           // which entry to act at
  std::function<std::string()> action_;  // what to do there
  size_t entered_ = 0;                   // directories entered so far
  std::string failure_;                  // what the action reported
};

// Whether directories on the file system of `dir` have a link count of 2
// plus their subdirectories (ext4, xfs, tmpfs; not btrfs).
bool link_count_counts_subdirectories(const std::string& dir) {
  const std::string probe = dir + "/link_count_probe";
  struct stat st;
  bool counts = mkdir(probe.c_str(), 0755) == 0 && mkdir((probe + "/sub").c_str(), 0755) == 0 &&
                stat(probe.c_str(), &st) == 0 && st.st_nlink == 3;
  rmdir((probe + "/sub").c_str());
  rmdir(probe.c_str());
  return counts;
}

// A directory moved during the walk from a part of the tree the walk has not
// read yet into a part it has finished, or two directories swapped, while
// the walk holds one of them: the walk sees the move and says that the
// figures are a lower bound; never fewer figures said to be complete. The
// tree: TOP/{early, late/payload/{inner, f0..f9}}, early listed first.
struct PayloadMoveCase {
  const char* name;
  size_t act_at_entry;  // 1: while the walk holds early; 2: late
  // Moves things between `early` and `late`, using `outside` (a directory
  // outside the tree) as it likes; an empty text, or what went wrong.
  std::function<std::string(const std::string& early, const std::string& late,
                            const std::string& outside)>
      move;
  // What the figures hold of the tree as it was built.
  enum { kEarlyAlone, kAllButThePayload, kAll } walked;
  bool needs_subdirectories_in_link_count;  // the sign is the link count
};

void PrintTo(const PayloadMoveCase& c, std::ostream* out) { *out << c.name; }

class PayloadMoveTest : public testing::TestWithParam<PayloadMoveCase> {};

TEST_P(PayloadMoveTest, IsSaidAsALowerBound) {
  const PayloadMoveCase& c = GetParam();
  ScratchDir scratch, outside;
  if (c.needs_subdirectories_in_link_count && !link_count_counts_subdirectories(scratch.path()))
    GTEST_SKIP() << scratch.path() << ": directories' link counts do not count subdirectories";
  ASSERT_NO_FATAL_FAILURE(make_dir(scratch / "p"));
  ASSERT_NO_FATAL_FAILURE(make_dir(scratch / "q"));
  const std::vector<std::string> order = listing_order(scratch.path());
  const std::string early = scratch / order.front(), late = scratch / order.back();
  ASSERT_NO_FATAL_FAILURE(make_dir(late + "/payload"));
  ASSERT_NO_FATAL_FAILURE(make_dir(late + "/payload/inner"));
  std::vector<std::string> files;
  for (int i = 0; i < 10; ++i) files.push_back("f" + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(make_files(late + "/payload", files));
  const Figures payload = du_and_find(late + "/payload");
  const Figures whole = du_and_find(scratch.path());
  ASSERT_EQ(whole.count, payload.count + 3);
  const Figures early_alone = {testing_support::allocated_bytes(early), 1};
  const Figures all_but_the_payload = {early_alone.total + testing_support::allocated_bytes(late),
                                       2};
  const Figures expected[] = {early_alone, all_but_the_payload, whole};

  ActAtNthEntry mover(c.act_at_entry, [&] { return c.move(early, late, outside.path()); });
  size_t count = 0;
  WalkOutcome outcome;
  filesize_t total = measure_directory_observed(scratch.path().c_str(), PRIV_UNKNOWN, &count, false,
                                                mover, &outcome);
  ASSERT_EQ(mover.failure(), "");
  EXPECT_EQ((Figures{total, count}), expected[c.walked]);
  EXPECT_EQ(du_and_find(scratch.path()), whole) << "the moves lost something";
  EXPECT_EQ(outcome_text(outcome), outcome_text(WALK_LOWER_BOUND, 0, 1));
}

std::string exchanged(const std::string& one, const std::string& other) {
  if (renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) return "";
  return "renameat2 " + one + " " + other + ": " + std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, PayloadMoveTest,
    testing::Values(
        // late was stat'ed with the payload in it, and lists no subdirectory.
        PayloadMoveCase{"FromTheUnreadPartIntoTheFinishedOne", 2,
                        [](const std::string& early, const std::string& late, const std::string&) {
                          return renamed(late + "/payload", early + "/payload");
                        },
                        PayloadMoveCase::kAllButThePayload, true},
        // The name late now stands for early, which the walk meets again.
        PayloadMoveCase{"SwappedByExchange", 1,
                        [](const std::string& early, const std::string& late, const std::string&) {
                          return exchanged(early, late);
                        },
                        PayloadMoveCase::kEarlyAlone, false},
        // Listed in the start, and moved into early, which the walk holds but
        // has not read, before it opens it: walked there, but the walk
        // cannot know where it went.
        PayloadMoveCase{"GoneAfterItsParentWasListed", 1,
                        [](const std::string& early, const std::string& late, const std::string&) {
                          return renamed(late, early + "/late");
                        },
                        PayloadMoveCase::kAll, false},
        PayloadMoveCase{
            "SwappedByThreeRenames", 1,
            [](const std::string& early, const std::string& late, const std::string& outside) {
              std::string failure = renamed(early, outside + "/early");
              if (failure.empty()) failure = renamed(late, early);
              return failure.empty() ? renamed(outside + "/early", late) : failure;
            },
            PayloadMoveCase::kEarlyAlone, false}),
    [](const testing::TestParamInfo<PayloadMoveCase>& info) {
      return std::string(info.param.name);
    });

// `top` + "/s" repeated `depth` times.
std::string chain_path(const std::string& top, int depth) {
  std::string path = top;
  for (int level = 0; level < depth; ++level) path += "/s";
  return path;
}

// What a racer thread did while walks ran: the rounds of changes it made,
// and what went wrong with one (empty when nothing did).
struct Race {
  size_t rounds = 0;
  std::string failure;
};

// Walks `dir` `walks` times, handing each walk's figures and outcome to
// `check`, while a racer thread makes round after round of changes to the
// tree (`round` returns an empty text, or what went wrong) until the walks
// are done.
Race walk_while_racing(const std::string& dir, int walks, const std::function<std::string()>& round,
                       const std::function<void(const Figures&, const WalkOutcome&)>& check) {
  std::atomic<bool> stop = false;
  Race race;
  std::thread racer([&] {
    for (; !stop && race.failure.empty(); ++race.rounds) race.failure = round();
  });
  for (int walk = 0; walk < walks; ++walk) {
    SCOPED_TRACE("walk " + std::to_string(walk));
    WalkOutcome outcome;
    const Figures figures = measure(dir, PRIV_UNKNOWN, outcome);
    check(figures, outcome);
  }
  stop = true;
  racer.join();
  return race;
}

// Walks of a tree that a racer thread keeps changing by moves within it,
// as fast as it can: it exchanges the two chains, or their levels at the
// same depth (renameat2 with RENAME_EXCHANGE), and renames a level in its
// parent and back, above and below where the walk is. The tree holds the
// same entries whatever the racer has done, so every walk gives exactly
// the figures of the tree at rest, or says that they are a lower bound, and
// never counts more than the tree holds. (A directory moved from where the
// walk has not been to where it has, and nothing else, could leave a walk
// short without a sign: the racer makes no such move alone.) The tree:
//   TOP/{a, b}/s/s/.../s (kChainDepth levels, deeper than the walk keeps
//   descriptors for), each level holding four files.
TEST(WalkerMoves, WalksRacingMovesAreExactOrSayLowerBound) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  constexpr int kChainDepth = 24;
  constexpr int kWalks = 200;
  ScratchDir scratch;
  for (const char* chain : {"a", "b"}) {
    for (int depth = 0; depth <= kChainDepth; ++depth) {
      const std::string dir = chain_path(scratch / chain, depth);
      ASSERT_NO_FATAL_FAILURE(make_dir(dir));
      if (depth < kChainDepth) {
        ASSERT_NO_FATAL_FAILURE(make_files(dir, {"f0", "f1", "f2", "f3"}));
      }
    }
  }
  const Figures rest = du_and_find(scratch.path());

  std::minstd_rand random(28);
  size_t lower_bounds = 0;
  const Race race = walk_while_racing(
      scratch.path(), kWalks,
      [&] {
        std::string failure;
        const int depth = static_cast<int>(random() % kChainDepth);
        const std::string a = chain_path(scratch / "a", depth);
        const std::string b = chain_path(scratch / "b", depth);
        if (random() % 2 == 0) {
          failure = exchanged(a, b);
        } else if (depth > 0) {
          const std::string renamed_a = chain_path(scratch / "a", depth - 1) + "/t";
          failure = renamed(a, renamed_a);
          if (failure.empty()) failure = renamed(renamed_a, a);
        }
        // A pause, so that some walks run between moves and show their figures exact.
        std::this_thread::sleep_for(std::chrono::microseconds(250));
        return failure;
      },
      [&](const Figures& figures, const WalkOutcome& outcome) {
        ASSERT_NE(outcome.status, WALK_FAILED) << outcome.reason;
        if (outcome.status == WALK_LOWER_BOUND) {
          ++lower_bounds;
          EXPECT_LE(figures.count, rest.count);
          EXPECT_LE(figures.total, rest.total);
        } else {
          EXPECT_EQ(figures, rest);
        }
      });
  ASSERT_EQ(race.failure, "");
  EXPECT_GT(race.rounds, 0u);
  EXPECT_EQ(du_and_find(scratch.path()), rest) << "the racer changed what the tree holds";
  RecordProperty("lower_bounds", static_cast<int>(lower_bounds));
  RecordProperty("moves", static_cast<int>(race.rounds));
}

// Levels of a deep chain moved elsewhere in the tree while the walk is far
// below them: one level to the top (the walk finishes it there, as it was
// walking it, and meets it again), and a level above it into a directory the
// walk reads later. Coming back, the walk does not find that level in its
// parent and cannot know where it went: it does not claim that it moved
// out, and the figures, short of the tree's by the rest of the levels it
// could not come back to, are said to be a lower bound. The tree:
//   TOP/{c/c/.../c (kDeep levels, files at each), w0 ... w7}
TEST(WalkerMoves, LevelsMovedWithinTheTreeAboveTheWalkMakeALowerBound) {
  ScratchDir scratch;
  for (int w = 0; w < 8; ++w)
    ASSERT_NO_FATAL_FAILURE(make_dir(scratch / ("w" + std::to_string(w))));
  ASSERT_NO_FATAL_FAILURE(make_dir(scratch / "c"));
  ASSERT_NO_FATAL_FAILURE(make_levels(scratch / "c", kDeep - 1, {"a", "b", "e", "g", "h", "i"}));
  // A w listed after c, to move a level into: walked after the walk comes back.
  std::vector<std::string> order = listing_order(scratch.path());
  auto c_listed = std::find(order.begin(), order.end(), "c");
  ASSERT_TRUE(c_listed != order.end() && c_listed + 1 != order.end())
      << scratch.path() << " lists c last";
  const std::string later_w = scratch / *(c_listed + 1);
  const Figures quiet = du_and_find(scratch.path());
  const std::string level2 = level_path(scratch / "c", 1), level20 = level_path(scratch / "c", 19);

  ActWhenEntering mover(35, [&] {
    std::string failure = renamed(level20, scratch / "NEW20");
    return failure.empty() ? renamed(level2, later_w + "/moved") : failure;
  });
  ProcessResult result = observed_walk_in_child(scratch.path(), mover);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(du_and_find(scratch.path()).count, quiet.count) << "the moves lost something";
  long long total = -1;
  size_t count = 0, not_entered = 0, moved = 0;
  int status = -1;
  ASSERT_EQ(std::sscanf(result.out.c_str(),
                        "{total %lld, count %zu}\nstatus %d, directories not entered %zu, "
                        "directories moved %zu",
                        &total, &count, &status, &not_entered, &moved),
            5)
      << result.out;
  EXPECT_LT(count, quiet.count) << "the test moved nothing that the walk missed";
  EXPECT_LE(total, quiet.total);
  EXPECT_EQ(status, WALK_LOWER_BOUND);
  EXPECT_EQ(not_entered, 0u);
  // Not found on the way back, and met again in the w it was moved to.
  EXPECT_GE(moved, 2u) << result.err;
  EXPECT_NE(result.err.find("its parent no longer holds it"), std::string::npos) << result.err;
}

// Acts when the walk first enters a directory 1 level below the start, and
// again when it first enters one 3 levels below; the walk is paused there
// until the action returns an empty text, or what went wrong.
class ActAtDepthsOneAndThree : public DirectoryWalkObserver {
 public:
  ActAtDepthsOneAndThree(std::function<std::string()> at_one, std::function<std::string()> at_three)
      : actions_{std::move(at_one), std::move(at_three)} {}
  void entered(size_t depth) override {
    if (depth != 1 && depth != 3) return;
    const size_t action = depth / 2;
    if (acted_[action]) return;
    acted_[action] = true;
    if (failure_.empty()) failure_ = actions_[action]();
  }
  std::string failure() const {
    return acted_[0] && acted_[1] ? failure_ : "the walk never came that far";
  }

 private:
  std::function<std::string()> actions_[2];
  bool acted_[2] = {false, false};
  std::string failure_;
};

// A directory made during the walk, walked, and then moved to a place that
// the walk reaches later: it is not walked or counted again, and the
// figures say they are a lower bound. It is made in
// a directory that the walk has not opened yet (sub, below the first
// directory the walk enters), as some file systems (btrfs) do not list to
// a descriptor entries made after it was opened.
TEST(WalkerMoves, DirectoryMadeDuringTheWalkAndMetAgainMakesALowerBound) {
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(make_dir(scratch / "p"));
  ASSERT_NO_FATAL_FAILURE(make_dir(scratch / "q"));
  const std::vector<std::string> order = listing_order(scratch.path());
  const std::string first = scratch / order.front(), second = scratch / order.back();
  ASSERT_NO_FATAL_FAILURE(make_dir(first + "/sub"));
  ActAtDepthsOneAndThree maker_and_mover(
      [&] {
        if (mkdir((first + "/sub/made").c_str(), 0755) != 0)
          return "mkdir: " + std::string(strerror(errno));
        make_file(first + "/sub/made/f");
        return std::string();
      },
      [&] { return renamed(first + "/sub/made", second + "/made"); });
  size_t count = 0;
  WalkOutcome outcome;
  filesize_t total = measure_directory_observed(scratch.path().c_str(), PRIV_UNKNOWN, &count, false,
                                                maker_and_mover, &outcome);
  ASSERT_EQ(maker_and_mover.failure(), "");
  EXPECT_EQ((Figures{total, count}), du_and_find(scratch.path()));
  EXPECT_EQ(outcome_text(outcome), outcome_text(WALK_LOWER_BOUND, 0, 1));
}

// A file with two links, d0/F and d1/G, whose names change once the walk
// has met both and entered d2: a name given it, or one of its names moved,
// into d3, which the walk reads next. Its blocks count once, at the first
// name met, whatever its link count is at the name met last (1 once the
// other names are gone); each name met counts as an entry, so the count is
// the four directories and the three names met. The tree:
//   TOP/{d0/F, d1/G, d2, d3}, in the order the walk reads them.
struct LinkedFileChange {
  const char* name;
  std::function<std::string(const std::string& d0, const std::string& d1, const std::string& d3)>
      change;
};

void PrintTo(const LinkedFileChange& c, std::ostream* out) { *out << c.name; }

std::string linked(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) == 0) return "";
  return "link " + from + ": " + std::strerror(errno);
}

// A tree TOP/{d0/F, d1/G, d2, d3}: d0 to d3 (d_) are four directories in
// the order a walk reads them, F a file of 100000 bytes that no compression
// makes smaller, and G another name of it. du and find tell what it holds.
class WalkerLinks : public testing::Test {
 protected:
  void SetUp() override {
    TARVOK_REQUIRE_TOOL("du", "coreutils");
    TARVOK_REQUIRE_TOOL("find", "findutils");
    for (const char* dir : {"p", "q", "r", "s"}) ASSERT_NO_FATAL_FAILURE(make_dir(scratch_ / dir));
    const std::vector<std::string> order = listing_order(scratch_.path());
    ASSERT_EQ(order.size(), 4u);
    scratch_.write_file(order[0] + "/F", incompressible_bytes(100000));
    for (const std::string& name : order) d_.push_back(scratch_ / name);
    ASSERT_EQ(linked(d_[0] + "/F", d_[1] + "/G"), "");
  }

  // A walk of the tree, `observer` acting during it.
  Figures walk_observed(DirectoryWalkObserver& observer, WalkOutcome& outcome) {
    size_t count = 0;
    filesize_t total = measure_directory_observed(scratch_.path().c_str(), PRIV_UNKNOWN, &count,
                                                  false, observer, &outcome);
    return {total, count};
  }

  ScratchDir scratch_;
  std::vector<std::string> d_;
};

class LinkedFileChangeTest : public WalkerLinks,
                             public testing::WithParamInterface<LinkedFileChange> {};

TEST_P(LinkedFileChangeTest, CountsItsBlocksOnce) {
  ActAtNthEntry changer(3, [&] { return GetParam().change(d_[0], d_[1], d_[3]); });
  WalkOutcome outcome;
  const Figures walked = walk_observed(changer, outcome);
  ASSERT_EQ(changer.failure(), "");
  const Figures after = du_and_find(scratch_.path());
  EXPECT_GT(after.total, 100000) << "the file's blocks are the tree's";
  EXPECT_EQ(walked, (Figures{after.total, 4 + 3}));
  EXPECT_EQ(outcome_text(outcome), outcome_text(WALK_COMPLETE, 0));
}

INSTANTIATE_TEST_SUITE_P(
    NamesChangedAheadOfTheWalk, LinkedFileChangeTest,
    testing::Values(
        LinkedFileChange{"ANameMade",
                         [](const std::string& d0, const std::string&, const std::string& d3) {
                           return linked(d0 + "/F", d3 + "/H");
                         }},
        LinkedFileChange{"ANameMoved",
                         [](const std::string& d0, const std::string&, const std::string& d3) {
                           return renamed(d0 + "/F", d3 + "/F");
                         }},
        LinkedFileChange{"ItsLastNameMovedOnceTheOtherIsRemoved",
                         [](const std::string& d0, const std::string& d1, const std::string& d3) {
                           std::string failure = renamed(d1 + "/G", d3 + "/G");
                           if (failure.empty() && unlink((d0 + "/F").c_str()) != 0)
                             failure = "unlink " + d0 + "/F: " + std::strerror(errno);
                           return failure;
                         }}),
    [](const testing::TestParamInfo<LinkedFileChange>& info) {
      return std::string(info.param.name);
    });

std::string removed(const std::string& path) {
  if (unlink(path.c_str()) == 0) return "";
  return "unlink " + path + ": " + std::strerror(errno);
}

// A file met with one link is not remembered, so that a walk's memory
// grows with the files of several links alone: moved ahead of the walk
// (from d0 into d3, once the walk has entered d2), it counts again, blocks
// and all, as du counts it. G is removed before the walk.
TEST_F(WalkerLinks, AFileMetWithOneLinkCountsAgainWhenItMovesAheadOfTheWalk) {
  ASSERT_EQ(removed(d_[1] + "/G"), "");
  const long long file_bytes = testing_support::allocated_bytes(d_[0] + "/F");
  ActAtNthEntry mover(3, [&] { return renamed(d_[0] + "/F", d_[3] + "/F"); });
  WalkOutcome outcome;
  const Figures walked = walk_observed(mover, outcome);
  ASSERT_EQ(mover.failure(), "");
  EXPECT_EQ(walked, (Figures{du_and_find(scratch_.path()).total + file_bytes, 4 + 2}));
  EXPECT_EQ(outcome_text(outcome), outcome_text(WALK_COMPLETE, 0));
}

// Waits until the coarse real-time clock, by whose tick ext4 stamps birth
// times, has passed `time`.
void wait_for_the_clock_to_pass(const struct statx_timestamp& time) {
  struct timespec now;
  while (clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
         (now.tv_sec < time.tv_sec ||
          (now.tv_sec == time.tv_sec && now.tv_nsec <= static_cast<long>(time.tv_nsec))))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A file with two links, d0/F and d1/G, removed once the walk has met both
// names and entered d2, and a new file made in d0 a tick of the clock
// later, which takes its inode number (ext4 gives the lowest free one in
// the directory's group), and moved into d3, which the walk reads next: by
// its birth time another file, whose blocks count besides those of the
// removed one, counted while it stood. Where the file system
// gives no birth times, or another inode number to the new file, there is
// nothing to show, and the test skips. The tree:
//   TOP/{d0/F, d1/G, d2, d3}, in the order the walk reads them.
TEST_F(WalkerLinks, ANewFileThatTookTheInodeNumberOfARemovedLinkedOneCounts) {
  const std::string f = d_[0] + "/F", g = d_[1] + "/G";
  struct statx linked_file;
  ASSERT_EQ(statx(AT_FDCWD, f.c_str(), 0, STATX_INO | STATX_BTIME, &linked_file), 0)
      << std::strerror(errno);
  if ((linked_file.stx_mask & STATX_BTIME) == 0)
    GTEST_SKIP() << scratch_.path() << ": the file system gives no birth times";
  const long long removed_bytes = testing_support::allocated_bytes(f);
  ActAtNthEntry replacer(3, [&] {
    std::string failure = removed(f);
    if (failure.empty()) failure = removed(g);
    if (!failure.empty()) return failure;
    wait_for_the_clock_to_pass(linked_file.stx_btime);
    make_file(d_[0] + "/N");
    return renamed(d_[0] + "/N", d_[3] + "/N");
  });
  WalkOutcome outcome;
  const Figures walked = walk_observed(replacer, outcome);
  ASSERT_EQ(replacer.failure(), "");
  // Both files' blocks: the removed one's, counted while it stood, and the new one's.
  EXPECT_EQ(walked, (Figures{du_and_find(scratch_.path()).total + removed_bytes, 4 + 3}));
  EXPECT_EQ(outcome_text(outcome), outcome_text(WALK_COMPLETE, 0));
  struct stat new_file;
  ASSERT_EQ(stat((d_[3] + "/N").c_str(), &new_file), 0) << std::strerror(errno);
  if (new_file.st_ino != linked_file.stx_ino)
    GTEST_SKIP() << scratch_.path() << ": the new file took an inode number of its own";
}

// Walks of a tree holding a file with two links, first/F and second/G, while
// a racer thread changes its names as fast as it can, each change undone
// by a later one, the file keeping two names or more throughout: it gives
// the file a name in last and removes it again, moves F into last and
// back, and gives it a name in last that then takes the place of G. pad
// holds files that keep a walk between first and last for a while. The
// file's blocks are in the tree throughout, once: no walk counts them
// twice, so none counts more than the tree at rest holds. The tree:
//   TOP/{first/F, second/G, pad/p0 ... p499, last}, read in that order.
TEST_F(WalkerLinks, WalksRacingNameChangesOfALinkedFileNeverCountItTwice) {
  constexpr int kWalks = 200;
  constexpr int kPadFiles = 500;
  const std::string f = d_[0] + "/F", g = d_[1] + "/G", pad = d_[2], last = d_[3];
  for (int file = 0; file < kPadFiles; ++file)
    ASSERT_NO_FATAL_FAILURE(make_file(pad + "/p" + std::to_string(file)));
  const Figures rest = du_and_find(scratch_.path());

  const std::vector<std::function<std::string()>> changes = {
      [&] { return linked(f, last + "/H"); },  [&] { return removed(last + "/H"); },
      [&] { return renamed(f, last + "/F"); }, [&] { return renamed(last + "/F", f); },
      [&] { return linked(f, last + "/H"); },  [&] { return removed(g); },
      [&] { return renamed(last + "/H", g); }};
  size_t exact = 0;
  const Race race = walk_while_racing(
      scratch_.path(), kWalks,
      [&] {
        for (const std::function<std::string()>& change : changes)
          if (std::string failure = change(); !failure.empty()) return failure;
        return std::string();
      },
      [&](const Figures& figures, const WalkOutcome& outcome) {
        ASSERT_NE(outcome.status, WALK_FAILED) << outcome.reason;
        EXPECT_LE(figures.total, rest.total);
        if (figures.total == rest.total) ++exact;
      });
  ASSERT_EQ(race.failure, "");
  EXPECT_GT(race.rounds, 0u);
  EXPECT_EQ(du_and_find(scratch_.path()), rest) << "the racer changed what the tree holds";
  RecordProperty("exact_totals", static_cast<int>(exact));
  RecordProperty("rounds", static_cast<int>(race.rounds));
}

// An ancestor closed to the reader (chmod 000) while the walk is far below
// it: the walk cannot come back to it to read the rest, and says so. The
// figures are those of the tree walked quietly less that rest (the files of
// level 5 listed after its subdirectory), and a lower bound: that directory
// is not moved out, it is still in the tree. Read under PRIV_USER, as its
// owner when the tests run as root, whose thread then closes the directory.
TEST(WalkerComingBack, AncestorClosedToTheReaderMakesALowerBound) {
  constexpr int kClosedLevel = 5;
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(make_levels(scratch.path(), kDeep, {"a", "b", "c", "e", "g", "h"}));
  std::vector<std::string> owned = {scratch.path()};
  for (int level = 1; level <= kDeep; ++level) {
    std::string dir = level_path(scratch.path(), level);
    owned.push_back(dir);
    for (const std::string& name : listing_order(dir)) owned.push_back(dir + "/" + name);
  }
  for (const std::string& path : owned) give_to_priv_user(path);
  Figures quiet = du_and_find(scratch.path());
  const std::string closed = level_path(scratch.path(), kClosedLevel);
  const std::string next = level_path(scratch.path(), kClosedLevel + 1);
  // What level 5 lists after its subdirectory.
  Figures left_out{0, 0};
  std::vector<std::string> order = listing_order(closed);
  auto subdirectory = std::find(order.begin(), order.end(), next.substr(closed.size() + 1));
  for (auto it = subdirectory + 1; it < order.end(); ++it, ++left_out.count)
    left_out.total += testing_support::allocated_bytes(closed + "/" + *it);
  ASSERT_GT(left_out.count, 0u);

  ActWhenEntering closer(kDeep - 5, [&] {
    if (chmod(closed.c_str(), 0) == 0) return std::string();
    return "chmod " + closed + ": " + std::strerror(errno);
  });
  ProcessResult result = observed_walk_in_child(scratch.path(), closer, PRIV_USER);
  ASSERT_EQ(chmod(closed.c_str(), 0755), 0) << std::strerror(errno);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, figures_text({quiet.total - left_out.total, quiet.count - left_out.count}) +
                            "\n" + outcome_text(WALK_LOWER_BOUND, 1))
      << result.err;
  EXPECT_NE(result.err.find("cannot come back to walk the rest of directory " + closed +
                            ": Permission denied"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("no longer holds it"), std::string::npos) << result.err;
}

// ActWhenEntering with a budget clock of the test's own: it stands still,
// but for the looks the walk takes after the action while it holds no
// directory of `tree` open but `tree` itself, its start: as it does when it
// searches the start for its way back. Each of those moves it an hour on.
class ClockOfTheSearchOfTheStart : public ActWhenEntering {
 public:
  ClockOfTheSearchOfTheStart(const std::string& tree, size_t depth,
                             std::function<std::string()> action)
      : ActWhenEntering(depth, std::move(action)), tree_(tree) {}
  std::chrono::nanoseconds budget_clock(BudgetReading reading) override {
    if (reading == BudgetReading::look && acted() && descriptors_on(tree_).size() == 1)
      now_ += std::chrono::hours(1);
    return now_;
  }

 private:
  const std::string tree_;
  std::chrono::nanoseconds now_{0};
};

// The budget holds on the way back: searching a parent for a level that
// moved, the walk looks at the clock before each read of it and every few
// dozen entries, and stops at the first look after the budget is spent,
// there, without counting what it had no time for as not entered. The
// tree: TOP/{some 3000 files, c/<kDeep levels, each with files>}, c listed
// past the first read of TOP. Level 2 is moved to TOP when the walk is at
// the bottom: the walk finishes it there, then searches TOP for c, and its
// clock runs out at the first or the second look of that search (the second
// one a few dozen entries into the first read of TOP, which does not list
// c). So the rest of c is never walked, nor what TOP lists after c.
TEST(WalkerComingBack, BudgetRunsOutWhileSearchingAParent) {
  ScratchDir scratch;
  const std::string top = std::filesystem::canonical(scratch.path());
  // c is made before the files, for directories that list entries newest
  // first, and renamed until it is listed late, for those that list them by
  // a hash of their names or in the order they were made.
  std::string chain = top + "/c0";
  ASSERT_NO_FATAL_FAILURE(make_dir(chain));
  const std::string long_name(60, 'f');
  for (int file = 0; file < 3000; ++file)
    ASSERT_NO_FATAL_FAILURE(make_file(top + "/" + long_name + std::to_string(file)));
  for (int serial = 1; listed_after(top, chain.substr(top.size() + 1)) >= 500; ++serial) {
    ASSERT_LT(serial, 200) << top << " lists every candidate name early";
    const std::string candidate = top + "/c" + std::to_string(serial);
    ASSERT_EQ(renamed(chain, candidate), "");
    chain = candidate;
  }
  ASSERT_NO_FATAL_FAILURE(make_levels(chain, kDeep - 1, {"a", "b", "e", "g", "h", "i"}));
  const Figures quiet = du_and_find(top);
  const std::string level2 = level_path(chain, 1);
  const size_t never_reached = listed_after(top, chain.substr(top.size() + 1)) +
                               listed_after(chain, level2.substr(chain.size() + 1));

  for (int spent_at_look : {1, 2}) {
    SCOPED_TRACE("spent at look " + std::to_string(spent_at_look) + " of the search");
    ClockOfTheSearchOfTheStart clock(top, kDeep, [&] { return renamed(level2, top + "/moved"); });
    ProcessResult result = observed_walk_in_child(
        top, clock, PRIV_UNKNOWN, std::chrono::hours(spent_at_look) - std::chrono::minutes(30));
    ASSERT_EQ(renamed(top + "/moved", level2), "");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::string figures = result.out.substr(0, result.out.find('\n'));
    EXPECT_EQ(result.out, figures + "\n" + outcome_text(WALK_LOWER_BOUND, 0, 0, true))
        << result.err;
    long long total = -1;
    size_t count = 0;
    ASSERT_EQ(std::sscanf(figures.c_str(), "{total %lld, count %zu}", &total, &count), 2);
    EXPECT_EQ(count, quiet.count - never_reached);
    EXPECT_LT(total, quiet.total);
    EXPECT_NE(result.err.find("ran out of time searching " + top + ":"), std::string::npos)
        << result.err;
  }
}

// A system call of a walk that fails, made to fail by strace in utils_probe.
struct InjectedFaultCase {
  const char* name;
  // strace's -e inject argument, given the number of the first openat that
  // opens ".." (the first directory opened again on the way back up).
  std::function<std::string(size_t first_way_back_openat)> inject;
  WalkStatus status;
  int error;
  // What the failure's reason, or for a lower bound a debug note, says;
  // LEVEL1 stands for the first level below the start.
  std::string said;
};

void PrintTo(const InjectedFaultCase& c, std::ostream* out) { *out << c.name; }

// What utils_probe printed of a walk that returned.
struct ProbedWalk {
  Figures figures{-1, 0};
  std::string status;  // "complete", "lower bound" or "failed"
  size_t not_entered = 0;
  int error = -1;
  std::string reason;
};

ProbedWalk parse_probed_walk(const std::string& out) {
  static const std::regex report(
      "figures (\\d+) (\\d+)\noutcome ([a-z ]+): not entered (\\d+), without size \\d+, "
      "error (\\d+), reason \"(.*)\"\n");
  std::smatch match;
  ProbedWalk walk;
  if (!std::regex_match(out, match, report)) {
    ADD_FAILURE() << "not a walk's report: " << out;
    return walk;
  }
  walk.figures = {std::stoll(match[1]), std::stoul(match[2])};
  walk.status = match[3];
  walk.not_entered = std::stoul(match[4]);
  walk.error = std::stoi(match[5]);
  walk.reason = match[6];
  return walk;
}

std::string status_word(WalkStatus status) {
  switch (status) {
    case WALK_COMPLETE: return "complete";
    case WALK_LOWER_BOUND: return "lower bound";
    case WALK_FAILED: return "failed";
  }
  return "?";
}

class InjectedFaultTest : public testing::TestWithParam<InjectedFaultCase> {
 protected:
  // utils_probe's walk run under strace with `strace_options`.
  ProcessResult probe(const std::vector<std::string>& strace_options) {
    testing_support::ProcessOptions options;
    options.time_limit_seconds = kWalkTimeLimitSeconds;
    return testing_support::run_traced(strace_options, {UTILS_PROBE_PATH, "walk", scratch.path()},
                                       options);
  }
  // Which openat call of the probe's is its first of "..".
  size_t first_way_back_openat() {
    ScratchDir trace;
    ProcessResult traced = probe({"-o", trace / "openat", "-e", "trace=openat"});
    EXPECT_EQ(traced.exit_status, 0) << traced.err;
    std::istringstream lines(testing_support::read_file(trace / "openat"));
    size_t serial = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("openat(", 0) != 0) continue;
      ++serial;
      if (line.find("\"..\"") != std::string::npos) return serial;
    }
    ADD_FAILURE() << "the probe opened no \"..\"";
    return 0;
  }

  ScratchDir scratch;
};

// The walk's figures and outcome agree with the tree walked quietly: a
// failure gives 0 and 0 and the reason; a lower bound, less than the tree,
// and a debug note names the directory left and says why. Never fewer
// figures said to be complete, or a move said for a directory in the tree.
TEST_P(InjectedFaultTest, OutcomeSaysWhatTheFiguresLeaveOut) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  const InjectedFaultCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_levels(scratch.path(), kDeep, {"a", "b", "c", "e", "g", "h"}));
  Figures quiet = du_and_find(scratch.path());
  size_t way_back = first_way_back_openat();
  ASSERT_GT(way_back, 0u);
  ProcessResult result = probe({"-o", "/dev/null", "-e", "inject=" + c.inject(way_back)});
  ASSERT_EQ(result.exit_status, 0) << result.err;

  ProbedWalk walk = parse_probed_walk(result.out);
  const Figures& figures = walk.figures;
  const std::string& reason = walk.reason;
  const size_t not_entered = walk.not_entered;
  EXPECT_EQ(walk.status, status_word(c.status)) << result.out << result.err;
  EXPECT_EQ(walk.error, c.error) << result.out;
  std::string said = c.said;
  if (size_t level1 = said.find("LEVEL1"); level1 != std::string::npos)
    said.replace(level1, 6, level_path(scratch.path(), 1));
  if (c.status == WALK_FAILED) {
    EXPECT_EQ(figures, (Figures{0, 0}));
    EXPECT_NE(reason.find(said), std::string::npos) << reason;
  } else {
    EXPECT_LT(figures.count, quiet.count);
    EXPECT_LE(figures.total, quiet.total);
    EXPECT_GT(not_entered, 0u);
    EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("no longer holds it"), std::string::npos) << result.err;
  }
}

std::string from(const std::string& syscall_and_error, size_t first) {
  return syscall_and_error + ":when=" + std::to_string(first) + "+";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFaultTest,
    testing::Values(
        InjectedFaultCase{"StatOfTheStartFails",
                          [](size_t) { return std::string("statx:error=EIO:when=1"); }, WALK_FAILED,
                          EIO, "Input/output error"},
        // Every reposition fails, that of the level opened through ".." and
        // that of the start, to search it for the first level.
        InjectedFaultCase{"RepositioningFailsOnTheWayBack",
                          [](size_t) { return std::string("lseek:error=EIO:when=1+"); },
                          WALK_LOWER_BOUND, 0,
                          "cannot come back to walk the rest of directory LEVEL1: "
                          "Input/output error"},
        InjectedFaultCase{"OpeningFailsOnTheWayBack",
                          [](size_t first) { return from("openat:error=EACCES", first); },
                          WALK_LOWER_BOUND, 0,
                          "cannot come back to walk the rest of directory LEVEL1: "
                          "Permission denied"},
        InjectedFaultCase{"NoDescriptorOnTheWayBack",
                          [](size_t first) { return from("openat:error=EMFILE", first); },
                          WALK_FAILED, EMFILE, ": Too many open files"},
        InjectedFaultCase{
            "KernelOutOfMemoryOnTheWayBack",
            [](size_t first) { return "openat:error=ENOMEM:when=" + std::to_string(first); },
            WALK_FAILED, ENOMEM, "/..: Cannot allocate memory"}),
    [](const testing::TestParamInfo<InjectedFaultCase>& info) {
      return std::string(info.param.name);
    });

std::string descriptors_text(const std::vector<int>& fds) {
  std::string text;
  for (int fd : fds) text += " " + std::to_string(fd);
  return text;
}

// A chain far deeper than the walker keeps descriptors for, walked by a
// process that may open no more than the walker's descriptors besides its
// three standard ones: the figures are exact, and the walk never had to
// give up a descriptor it keeps (which it would do, and note in its debug
// log, if it held more than it promises).
TEST(WalkerDescriptors, DeepChainWithinTheStatedBound) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(make_levels(scratch.path(), kDeep, {}));
  Figures expected = du_and_find(scratch.path());
  ASSERT_EQ(expected.count, static_cast<size_t>(kDeep));
  ProcessResult result = walk_in_child([&](std::string& failure) {
    dprintf_config_tool("walker_defences_test", "D_FULLDEBUG", nullptr);
    struct rlimit limit = {3 + kWalkerDescriptors, 3 + kWalkerDescriptors};
    if (close_range(3, ~0u, 0) != 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0)
      failure = std::string("cannot limit descriptors: ") + std::strerror(errno);
    return measure(scratch.path());
  });
  expect_walk_gave(result, expected);
  EXPECT_EQ(result.err.find("gave up the descriptor"), std::string::npos) << result.err;
}

// The host takes every free descriptor while the walk is
// far down a deep chain, below the levels it keeps open (and in a second
// case a directory above it moves out at that moment, so that the way back
// searches for its parent): the walk gives up the descriptors it keeps for
// the directories above the one it reads, never that one or the one it
// searches, and measures the whole tree (the directory that moved out it
// finishes where it now is, as it was walking it). The descriptors are
// taken on the walking thread, while it is paused, which is all the same to
// the walk: every thread of a process draws on one table of descriptors.
TEST(WalkerDescriptors, DescriptorsTakenByAnotherThreadCostNothing) {
  constexpr rlim_t kLimit = 64;
  for (bool move_out : {false, true}) {
    SCOPED_TRACE(move_out ? "the directory walked moved out" : "nothing moved");
    ScratchDir scratch, outside;
    ASSERT_NO_FATAL_FAILURE(make_levels(scratch.path(), kDeep, {"a", "b", "c", "e", "g", "h"}));
    const std::string moved = level_path(scratch.path(), kDeep - 12);
    Figures quiet = du_and_find(scratch.path());
    ActWhenEntering taker(kDeep - 10, [&] {
      struct rlimit limit = {kLimit, kLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
      if (move_out) {
        std::string failure = renamed(moved, outside / "moved");
        if (!failure.empty()) return failure;
      }
      while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
      }
      return errno == EMFILE ? std::string() : std::string("not out of descriptors");
    });
    ProcessResult result = observed_walk_in_child(scratch.path(), taker);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, figures_text(quiet) + "\n" + outcome_text(WALK_COMPLETE, 0))
        << result.err;
    EXPECT_NE(result.err.find("gave up the descriptor of"), std::string::npos) << result.err;
  }
}

// A host that runs with its standard input closed: the walk's descriptors
// take number 0 among others, and every one is closed again afterwards.
TEST(WalkerDescriptors, HostWithStandardInputClosedGetsEveryDescriptorBack) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(make_levels(scratch.path(), kDeep, {}));
  Figures expected = du_and_find(scratch.path());
  expect_walk_gave(walk_in_child([&](std::string& failure) {
                     close(STDIN_FILENO);
                     std::vector<int> before = open_descriptors();
                     Figures figures = measure(scratch.path());
                     std::vector<int> after = open_descriptors();
                     if (after != before)
                       failure = "open before the walk:" + descriptors_text(before) +
                                 ", after:" + descriptors_text(after);
                     return figures;
                   }),
                   expected);
}

// The descriptors open in this process on `tree` or below it that a
// program started now would inherit (not close-on-exec); and through
// `seen`, how many there are on it in all.
std::vector<std::string> inheritable_descriptors_on(const std::string& tree, size_t& seen) {
  std::vector<std::string> inheritable;
  const std::vector<std::pair<int, std::string>> held = descriptors_on(tree);
  seen = held.size();
  for (const auto& [fd, path] : held) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
      inheritable.push_back(std::to_string(fd) + " -> " + path);
  }
  return inheritable;
}

// A program started by another thread while a walk is under way inherits
// none of the walk's descriptors: each is close-on-exec from the moment it
// is opened. Looked at in the walking process itself, since the tests'
// own way of starting a program marks every descriptor close-on-exec in
// the child: once when the walk holds the start it has found (as an O_PATH
// location), and once two levels down, holding the start and both levels.
TEST(WalkerDescriptors, ChildStartedDuringAWalkInheritsNone) {
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(make_levels(scratch.path(), 2, {}));
  const std::string tree = std::filesystem::canonical(scratch.path());
  struct Case {
    size_t depth;
    size_t at_least_open;  // descriptors the walk holds on the tree there
  };
  for (const Case& c : {Case{0, 1}, Case{2, 3}}) {
    SCOPED_TRACE("paused at depth " + std::to_string(c.depth));
    std::vector<std::string> inheritable;
    size_t seen = 0;
    ActWhenEntering looker(c.depth, [&] {
      inheritable = inheritable_descriptors_on(tree, seen);
      return std::string();
    });
    std::string failure;
    measure_observed(scratch.path(), looker, failure);
    ASSERT_EQ(failure, "");
    EXPECT_GE(seen, c.at_least_open) << "the walk holds fewer descriptors than it should there";
    EXPECT_EQ(inheritable, std::vector<std::string>{});
  }
}

// Where the file system gives no birth time (ramfs), directories are told
// apart by their inode alone: every directory of a quiet tree is walked,
// and one that moves during the walk to a place the walk reaches later is
// walked once, met again there and said to make the figures a lower bound.
// The tree, on a ramfs mounted in a private mount namespace: TOP/{first/
// inner/f, second, g}, first listed before second; inner moves into second
// once the walk has entered it.
TEST(WalkerMoves, WithoutBirthTimesADirectoryMetAgainIsWalkedOnce) {
  if (!running_as_root()) GTEST_SKIP() << "mounting a ramfs needs root";
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  // The status of a child that could not mount the ramfs.
  constexpr int kCannotMount = 77;
  ScratchDir scratch;
  const std::string top = std::filesystem::canonical(scratch.path());
  testing_support::ProcessOptions options;
  options.time_limit_seconds = kWalkTimeLimitSeconds;
  ProcessResult result = testing_support::run_in_child(
      [&] {
        if (!enter_private_mount_namespace() ||
            mount("ramfs", top.c_str(), "ramfs", 0, nullptr) != 0)
          return kCannotMount;
        struct statx st;
        if (statx(AT_FDCWD, top.c_str(), 0, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME))
          return kCannotMount;
        make_dir(top + "/first");
        make_dir(top + "/second");
        const std::vector<std::string> order = listing_order(top);
        const std::string first = top + "/" + order.front(), second = top + "/" + order.back();
        make_dir(first + "/inner");
        make_file(first + "/inner/f");
        make_file(top + "/g");
        dprintf_config_tool("walker_defences_test", "D_ALWAYS D_ERROR", nullptr);
        WalkOutcome quiet;
        Figures quiet_figures = measure(top, PRIV_UNKNOWN, quiet);
        std::printf("quiet %s %s\n", figures_text(quiet_figures).c_str(),
                    outcome_text(quiet).c_str());
        ActWhenEntering mover(2, [&] { return renamed(first + "/inner", second + "/inner"); });
        size_t count = 0;
        WalkOutcome outcome;
        filesize_t total =
            measure_directory_observed(top.c_str(), PRIV_UNKNOWN, &count, false, mover, &outcome);
        std::printf("moved %s %s\ndu and find %s\n%s\n", figures_text({total, count}).c_str(),
                    outcome_text(outcome).c_str(), figures_text(du_and_find(top)).c_str(),
                    mover.failure().c_str());
        return 0;
      },
      options);
  if (result.exit_status == kCannotMount)
    GTEST_SKIP() << "cannot mount a ramfs without birth times in a private mount namespace here: "
                 << result.err;
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // first, second, inner, f, g: each counted once, all of them walked.
  std::smatch figures;
  ASSERT_TRUE(std::regex_search(result.out, figures, std::regex("du and find (.*)\n")))
      << result.out;
  const std::string tree = figures[1];
  ASSERT_NE(tree.find("count 5}"), std::string::npos) << tree;
  EXPECT_EQ(result.out, "quiet " + tree + " " + outcome_text(WALK_COMPLETE, 0) + "\nmoved " + tree +
                            " " + outcome_text(WALK_LOWER_BOUND, 0, 1) + "\ndu and find " + tree +
                            "\n\n");
}

}  // namespace

// A directory met again is neither counted nor entered, and the descriptor
// the walk opened to learn what it is goes with it: after the walk, none is
// left on the tree. The walk enters d in the first of two directories, d
// moves into the second, and the walk meets it again there.
TEST(WalkerDescriptors, NoneLeftOpenByADirectoryMetAgain) {
  ScratchDir scratch;
  const std::string top = std::filesystem::canonical(scratch.path());
  ASSERT_NO_FATAL_FAILURE(make_dir(top + "/x"));
  ASSERT_NO_FATAL_FAILURE(make_dir(top + "/y"));
  std::vector<std::string> order = listing_order(top);
  ASSERT_EQ(order.size(), 2u);
  const std::string first = top + "/" + order[0], second = top + "/" + order[1];
  ASSERT_NO_FATAL_FAILURE(make_dir(first + "/d"));
  ASSERT_NO_FATAL_FAILURE(make_files(first + "/d", {"f"}));
  ActWhenEntering mover(2, [&] { return renamed(first + "/d", second + "/d"); });
  std::string failure;
  Figures figures = measure_observed(top, mover, failure);
  ASSERT_EQ(failure, "");
  EXPECT_EQ(figures.count, 4u) << "x, y, d and f, d counted once";
  EXPECT_EQ(descriptors_on(top), (std::vector<std::pair<int, std::string>>{}));
}
