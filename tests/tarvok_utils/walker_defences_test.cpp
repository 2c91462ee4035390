// Tests of the Directory walker's defences: against directories that are
// left and read again in parts, against entries swapped between the moment
// a directory is listed and the moment an entry is opened, and against
// leaking or exceeding its descriptors. A walk that could block or loop runs
// in a child process with a time limit, so that a regression fails instead
// of hanging the suite.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory_walk_observer.h"
#include "process.h"
#include "scratch_dir.h"
#include "tarvok/directory.h"
#include "tarvok/tarvok_debug.h"
#include "walker_oracles.h"

namespace {

using testing_support::ProcessResult;
using testing_support::run_process;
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

// Makes `depth` nested levels below `top`, each holding the files `files`
// and one subdirectory, the next level, whose name is chosen so that the
// level lists it before at least half of the files: the walk leaves each
// level for the next with entries of it still to read.
void make_levels(std::string dir, int depth, const std::vector<std::string>& files) {
  constexpr const char* kCandidates[] = {"s", "t", "u", "v", "w", "x", "y", "z",
                                         "l", "m", "n", "o", "p", "q", "r"};
  for (int level = 0; level < depth; ++level) {
    for (const std::string& file : files) ASSERT_NO_FATAL_FAILURE(make_file(dir + "/" + file));
    std::string next;
    for (const char* candidate : kCandidates) {
      ASSERT_NO_FATAL_FAILURE(make_dir(dir + "/" + candidate));
      if (2 * listed_after(dir, candidate) >= files.size()) {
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

// After a directory moved out during the walk, so that the walk cannot find
// its way back to it, the walk goes on in that directory's parent, and the
// entries that parent lists after it still count. The tree:
//   TOP/{y/m/s/.../s, entries listed after y}
// m and then y are moved out while the walk is far below m, below the
// levels that keep a descriptor: coming back from m, the walk looks for y
// in TOP and does not find it. y holds nothing but m, so everything that
// was in the tree is counted.
TEST(WalkerMoves, RestOfTheDirectoryWhereTheWalkResumesCounts) {
  constexpr int kLevelsBelowM = 18;
  ScratchDir scratch, outside;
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
  expect_walk_gave(walk_in_child([&](std::string& failure) {
                     return measure_observed(scratch.path(), mover, failure);
                   }),
                   before);
}

// The descriptors open in this process, in increasing order.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* stream = opendir("/proc/self/fd");
  if (stream == nullptr) return fds;
  while (const struct dirent* entry = readdir(stream)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::stoi(entry->d_name);
    if (fd != dirfd(stream)) fds.push_back(fd);
  }
  closedir(stream);
  std::sort(fds.begin(), fds.end());
  return fds;
}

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

// A host that runs with its standard input closed: the walk's descriptors
// take number 0 among others, and every one is closed again afterwards.
TEST(WalkerDescriptors, HostWithStandardInputClosedGetsEveryDescriptorBack) {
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

// A program started by another thread while a walk is under way inherits
// none of the walk's descriptors. The walk is paused while a thread runs ls
// on the program's own descriptors: once when it holds the start it has
// found, and once two levels down, holding the start and both levels open.
TEST(WalkerDescriptors, ChildStartedDuringAWalkInheritsNone) {
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(make_levels(scratch.path(), 2, {}));
  for (size_t depth : {0, 2}) {
    SCOPED_TRACE("paused at depth " + std::to_string(depth));
    ProcessResult listing;
    ActWhenEntering lister(depth, [&] {
      std::thread([&] { listing = run_process({"/bin/ls", "-l", "/proc/self/fd/"}); }).join();
      return std::string();
    });
    std::string failure;
    measure_observed(scratch.path(), lister, failure);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(listing.exit_status, 0) << listing.err;
    ASSERT_NE(listing.out.find(" 2 -> "), std::string::npos) << "ls shows no link targets";
    EXPECT_EQ(listing.out.find(scratch.path()), std::string::npos) << listing.out;
  }
}

}  // namespace
