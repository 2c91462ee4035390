// A walk done in slices: once it has ended, the figures of one whole walk;
// between slices, no descriptor of the tree held; a tree changed between
// slices measured exactly or as a lower bound that says so; and the last
// ended walk's figures returned while the next walk is under way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "capability.h"
#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "tarvok/directory.h"
#include "tarvok/tarvok_debug.h"
#include "walk_harness.h"
#include "walk_records.h"
#include "walker_oracles.h"

namespace {

using testing_support::ScratchDir;
using namespace walker_testing;

// A slice that is spent before it begins: each slice reads the entries of
// one directory once, the least a slice does, so a tree of several reads
// takes as many slices.
constexpr std::chrono::nanoseconds kShortestSlice{0};

// More slices than any tree here needs: a walk that takes them makes no
// progress.
constexpr size_t kSliceLimit = 100000;

void make_directory(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
}

// One call of a walk in slices, as a host makes it.
struct SliceCall {
  Figures figures;
  WalkOutcome outcome;
};

SliceCall walk_slice(const std::string& dir, SlicedWalk& walk) {
  Directory directory(dir.c_str(), PRIV_UNKNOWN);
  directory.SetSlicedWalk(&walk);
  SliceCall call;
  size_t count = 0;
  call.figures.total = directory.GetDirectorySize(&count, false, &call.outcome);
  call.figures.count = count;
  return call;
}

// Calls until a walk has ended, checking between calls that none holds a
// descriptor of the tree; returns the last call, with how many it took.
SliceCall walk_to_the_end(const std::string& dir, SlicedWalk& walk, size_t& calls) {
  SliceCall call;
  for (calls = 1; calls <= kSliceLimit; ++calls) {
    call = walk_slice(dir, walk);
    EXPECT_EQ(descriptors_on(std::filesystem::canonical(dir)),
              (std::vector<std::pair<int, std::string>>{}))
        << "after call " << calls;
    if (!call.outcome.walk_unfinished) return call;
    EXPECT_EQ(call.outcome.status, WALK_LOWER_BOUND) << "an unfinished walk's figures";
    EXPECT_FALSE(call.outcome.budget_spent) << "a slice is no budget";
  }
  ADD_FAILURE() << "the walk did not end in " << kSliceLimit << " slices";
  return call;
}

// How a walk in slices comes back to the place it kept: by the kept level's
// file handle, which needs CAP_DAC_READ_SEARCH (root has it), or by the
// levels' names, as a host without it does.
enum WayBackToAKeptPlace { kByHandle, kByPath };

std::string way_name(WayBackToAKeptPlace way) { return way == kByHandle ? "ByHandle" : "ByPath"; }

// The calling thread made a host that comes back `way`, for as long as this
// lives: with the capability, or without it.
class KeptPlaceWay {
 public:
  explicit KeptPlaceWay(WayBackToAKeptPlace way) {
    if (way == kByPath)
      without_.emplace(CAP_DAC_READ_SEARCH);
    else if (!testing_support::has_effective_capability(CAP_DAC_READ_SEARCH))
      unavailable_ = "needs CAP_DAC_READ_SEARCH (root has it) to open a directory by its handle";
  }
  const std::optional<std::string>& unavailable() const { return unavailable_; }

 private:
  std::optional<testing_support::WithoutCapability> without_;
  std::optional<std::string> unavailable_;
};

// du and find, which tell what the tree holds.
#define REQUIRE_ORACLES()                 \
  TARVOK_REQUIRE_TOOL("du", "coreutils"); \
  TARVOK_REQUIRE_TOOL("find", "findutils")

// A file of `size` bytes.
void write_file(const std::string& path, size_t size) {
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr) << path << ": " << std::strerror(errno);
  std::string bytes(size, 'x');
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
}

// A chain of `depth` directories below `dir`, each holding `files` small
// files; returns the deepest.
std::string make_chain(const std::string& dir, size_t depth, size_t files) {
  std::string level = dir;
  for (size_t i = 1; i <= depth; ++i) {
    level += "/c" + std::to_string(i);
    make_directory(level);
    for (size_t f = 0; f < files; ++f) write_file(level + "/f" + std::to_string(f), 3000);
  }
  return level;
}

struct TreeShape {
  const char* name;
  std::function<void(const std::string&)> make;
  size_t fewest_slices;  // a walk of it needs at least this many
};

class SlicedWalkShapes : public testing::TestWithParam<TreeShape> {};

TEST_P(SlicedWalkShapes, EndsWithTheFiguresOfOneWholeWalk) {
  ScratchDir scratch;
  GetParam().make(scratch.path());
  WalkOutcome whole_outcome;
  Figures whole = measure(scratch.path(), PRIV_UNKNOWN, whole_outcome);
  ASSERT_EQ(whole_outcome.status, WALK_COMPLETE);
  SlicedWalk walk(kShortestSlice);
  size_t calls = 0;
  SliceCall last = walk_to_the_end(scratch.path(), walk, calls);
  EXPECT_EQ(last.figures, whole);
  EXPECT_EQ(last.outcome.status, WALK_COMPLETE) << last.outcome.reason;
  EXPECT_GE(calls, GetParam().fewest_slices);
  // The first slice of a walk that takes several counts a part of the tree.
  if (GetParam().fewest_slices > 1) {
    SlicedWalk again(kShortestSlice);
    SliceCall first = walk_slice(scratch.path(), again);
    EXPECT_TRUE(first.outcome.walk_unfinished);
    EXPECT_GT(first.figures.count, 0u);
    EXPECT_LT(first.figures.count, whole.count);
  }
  EXPECT_EQ(last.outcome.span.slices, calls);
  EXPECT_NE(last.outcome.span.ended.time_since_epoch().count(), 0);
}

// A walk's span adds up the costs of the calls that walked it, each of
// which a call reports as its own.
TEST(SlicedWalk, SpanAddsUpTheCallsCosts) {
  ScratchDir scratch;
  make_chain(scratch.path(), 6, 1);
  SlicedWalk walk(kShortestSlice);
  WalkCost added;
  SliceCall call;
  do {
    call = walk_slice(scratch.path(), walk);
    added.wall += call.outcome.cost.wall;
    added.thread_cpu += call.outcome.cost.thread_cpu;
  } while (call.outcome.walk_unfinished);
  EXPECT_GT(call.outcome.span.slices, 1u);
  EXPECT_EQ(call.outcome.span.wall, added.wall);
  EXPECT_EQ(call.outcome.span.thread_cpu, added.thread_cpu);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, SlicedWalkShapes,
    testing::Values(TreeShape{"Empty", [](const std::string&) {}, 1},
                    // Long names, so that the listing takes more than one read.
                    TreeShape{"FlatBeyondOneRead",
                              [](const std::string& dir) {
                                for (int i = 0; i < 1500; ++i)
                                  write_file(dir + "/" + std::string(60, 'n') + std::to_string(i),
                                             10);
                              },
                              2},
                    // Deeper than the descriptors a walk keeps open.
                    TreeShape{"DeepChainPastTheOpenBound",
                              [](const std::string& dir) { make_chain(dir, 40, 2); }, 41},
                    // Several branches, and a file linked from two of them, counted once.
                    TreeShape{"BranchesWithAHardLink",
                              [](const std::string& dir) {
                                std::string first = make_chain(dir, 3, 1);
                                make_directory(dir + "/side");
                                make_chain(dir + "/side", 4, 2);
                                ASSERT_EQ(
                                    link((first + "/f0").c_str(), (dir + "/side/linked").c_str()),
                                    0);
                              },
                              8}),
    [](const testing::TestParamInfo<TreeShape>& info) { return std::string(info.param.name); });

// Changes made to a chain of 30 levels while a walk in slices stands 12
// levels down, between two slices.
struct TreeChange {
  const char* name;
  std::function<void(const std::string& start)> change;
  // It moves a directory the walk stands in. Coming back to it by its
  // handle, the walk finishes it where it now is, as a whole walk finishes
  // a directory that moves while it reads it: a complete walk then counts
  // the tree as it was before the change.
  bool moves_where_the_walk_stands = false;
};

class SlicedWalkChanges
    : public testing::TestWithParam<std::tuple<TreeChange, WayBackToAKeptPlace>> {};

TEST_P(SlicedWalkChanges, AreMeasuredExactlyOrSaidToBeALowerBound) {
  REQUIRE_ORACLES();
  const auto& [tree_change, way] = GetParam();
  KeptPlaceWay coming_back(way);
  if (coming_back.unavailable()) GTEST_SKIP() << *coming_back.unavailable();
  ScratchDir scratch;
  make_directory(scratch / "start");
  make_directory(scratch / "start/other");
  make_chain(scratch / "start", 30, 2);
  write_file(scratch / "start/other/f", 5000);
  const std::string start = scratch / "start";
  SlicedWalk walk(kShortestSlice);
  for (int call = 0; call < 12; ++call)
    ASSERT_TRUE(walk_slice(start, walk).outcome.walk_unfinished);
  Figures before = du_and_find(start);
  tree_change.change(start);
  Figures after = du_and_find(start);
  // Standard input open, so that closing it in the process's stead would show.
  if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
    ASSERT_EQ(open("/dev/null", O_RDONLY), STDIN_FILENO) << std::strerror(errno);
  }
  const std::vector<int> open_before = open_descriptors();
  size_t calls = 0;
  SliceCall last = walk_to_the_end(start, walk, calls);
  EXPECT_EQ(open_descriptors(), open_before) << "the walk closed or left open a descriptor";
  const WalkOutcome& outcome = last.outcome;
  if (outcome.status == WALK_LOWER_BOUND) {
    EXPECT_GT(outcome.directories_moved + outcome.directories_not_entered, 0u)
        << "a lower bound must say why";
    EXPECT_LE(last.figures.count, std::max(before.count, after.count));
    EXPECT_LE(last.figures.total, std::max(before.total, after.total));
  } else if (tree_change.moves_where_the_walk_stands && way == kByHandle) {
    EXPECT_EQ(outcome.status, WALK_COMPLETE) << outcome.reason;
    EXPECT_EQ(last.figures, before) << "complete, so the tree as the walk met it";
  } else {
    EXPECT_EQ(outcome.status, WALK_COMPLETE) << outcome.reason;
    EXPECT_EQ(last.figures, after) << "complete, so exactly the tree as it is now";
  }
}

void rename_or_fail(const std::string& from, const std::string& to) {
  ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << from << ": " << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(
    BetweenSlices, SlicedWalkChanges,
    testing::Combine(
        testing::Values(TreeChange{"LevelRemoved",
                                   [](const std::string& start) {
                                     std::string level = start + "/c1/c2/c3/c4/c5";
                                     ASSERT_EQ(std::system(("rm -rf '" + level + "'").c_str()), 0);
                                   }},
                        TreeChange{"LevelRenamedInPlace",
                                   [](const std::string& start) {
                                     rename_or_fail(start + "/c1/c2/c3", start + "/c1/c2/renamed");
                                   }},
                        TreeChange{"LevelMovedToAPlaceNotYetWalked",
                                   [](const std::string& start) {
                                     rename_or_fail(start + "/c1/c2/c3", start + "/other/c3");
                                   },
                                   true},
                        TreeChange{"LevelMovedOutOfTheTree",
                                   [](const std::string& start) {
                                     rename_or_fail(start + "/c1/c2/c3", start + "/../away");
                                   },
                                   true},
                        TreeChange{"StartReplaced",
                                   [](const std::string& start) {
                                     rename_or_fail(start, start + "-old");
                                     make_directory(start);
                                     write_file(start + "/new", 100);
                                   }}),
        testing::Values(kByHandle, kByPath)),
    [](const testing::TestParamInfo<std::tuple<TreeChange, WayBackToAKeptPlace>>& info) {
      return std::string(std::get<0>(info.param).name) + way_name(std::get<1>(info.param));
    });

// A file with two links, first/F and first/G, whose names change between
// two slices, once the walk has counted both names and before it reads
// last: a name given it in last, or one of its names moved there (the
// other removed, too). The walk keeps the file it has counted between
// slices: its blocks count once, and its figures are the tree's as it is
// now, but for the names met twice. The tree: START/{first/{F, G}, last},
// first listed first.
struct LinkedFileChange {
  const char* name;
  std::function<void(const std::string& first, const std::string& last)> change;
  size_t names_met_twice;  // moved ahead of the walk: counted where it met them both times
};

void PrintTo(const LinkedFileChange& c, std::ostream* out) { *out << c.name; }

class SlicedWalkLinkedFileChanges : public testing::TestWithParam<LinkedFileChange> {};

TEST_P(SlicedWalkLinkedFileChanges, CountItsBlocksOnce) {
  REQUIRE_ORACLES();
  ScratchDir scratch;
  make_directory(scratch / "p");
  make_directory(scratch / "q");
  std::vector<std::string> order;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
    order.push_back(entry.path().filename().string());
  const std::string first = scratch / order[0], last = scratch / order[1];
  scratch.write_file(order[0] + "/F", incompressible_bytes(100000));
  ASSERT_EQ(link((first + "/F").c_str(), (first + "/G").c_str()), 0) << std::strerror(errno);
  SlicedWalk walk(kShortestSlice);
  SliceCall call;
  do call = walk_slice(scratch.path(), walk);
  while (call.outcome.walk_unfinished && call.figures.count < 3);
  ASSERT_TRUE(call.outcome.walk_unfinished);
  ASSERT_EQ(call.figures.count, 3u) << "first, F and G counted, last not yet";
  GetParam().change(first, last);
  size_t calls = 0;
  SliceCall end = walk_to_the_end(scratch.path(), walk, calls);
  const Figures now = du_and_find(scratch.path());
  EXPECT_GE(now.total, 100000) << "the file's blocks are the tree's";
  EXPECT_EQ(end.figures, (Figures{now.total, now.count + GetParam().names_met_twice}));
  EXPECT_EQ(end.outcome.status, WALK_COMPLETE);
}

void link_or_fail(const std::string& from, const std::string& to) {
  ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << from << ": " << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(
    BetweenSlices, SlicedWalkLinkedFileChanges,
    testing::Values(LinkedFileChange{"ANameMade",
                                     [](const std::string& first, const std::string& last) {
                                       link_or_fail(first + "/F", last + "/H");
                                     },
                                     0},
                    LinkedFileChange{"ANameMoved",
                                     [](const std::string& first, const std::string& last) {
                                       rename_or_fail(first + "/F", last + "/F");
                                     },
                                     1},
                    LinkedFileChange{"ItsLastNameMovedOnceTheOtherIsRemoved",
                                     [](const std::string& first, const std::string& last) {
                                       rename_or_fail(first + "/G", last + "/G");
                                       ASSERT_EQ(unlink((first + "/F").c_str()), 0)
                                           << std::strerror(errno);
                                     },
                                     2}),
    [](const testing::TestParamInfo<LinkedFileChange>& info) {
      return std::string(info.param.name);
    });

// A level renamed in place between slices is found again under its new
// name, which the walk keeps: when the level later leaves the tree, the
// note says so under the name it had last, not the one the walk first met.
// Levels are found by their names only by a host that cannot open them by
// their handles.
TEST(SlicedWalk, ALevelFoundUnderANewNameIsNamedByItInLaterNotes) {
  KeptPlaceWay coming_back(kByPath);
  ScratchDir scratch, logs;
  const std::string start = std::filesystem::canonical(scratch.path()).string() + "/start";
  make_directory(start);
  make_chain(start, 8, 1);
  SlicedWalk walk(kShortestSlice);
  for (int call = 0; call < 6; ++call) ASSERT_TRUE(walk_slice(start, walk).outcome.walk_unfinished);
  rename_or_fail(start + "/c1/c2", start + "/c1/renamed");
  // The call that searches c1 for the level finds it, since c1 holds two
  // entries; a call may run out of time before its search.
  SliceCall call;
  for (int calls = 0; call.outcome.cost.search_reads == 0; ++calls) {
    ASSERT_LT(calls, 3) << "no call searched c1";
    call = walk_slice(start, walk);
    ASSERT_TRUE(call.outcome.walk_unfinished);
  }
  rename_or_fail(start + "/c1/renamed", scratch / "away");
  const std::string log_path = logs / "walk.log";
  ASSERT_EQ(dprintf_config_tool("sliced_walk_test", "D_ALWAYS D_FULLDEBUG", log_path.c_str()), 0);
  size_t calls = 0;
  const WalkOutcome outcome = walk_to_the_end(start, walk, calls).outcome;
  dprintf_config_tool("sliced_walk_test", "D_ALWAYS", nullptr);
  EXPECT_EQ(outcome.status, WALK_LOWER_BOUND);
  EXPECT_EQ(outcome.directories_moved, 1u);
  const std::string log = testing_support::read_file(log_path);
  EXPECT_NE(log.find("did not walk the rest of directory " + start +
                     "/c1/renamed: its parent no longer holds it"),
            std::string::npos)
      << log;
}

TEST(SlicedWalk, ReturnsTheLastEndedWalkWhileTheNextIsUnderWay) {
  REQUIRE_ORACLES();
  ScratchDir scratch;
  make_chain(scratch.path(), 5, 1);
  SlicedWalk walk(kShortestSlice);
  size_t calls = 0;
  SliceCall first = walk_to_the_end(scratch.path(), walk, calls);
  ASSERT_EQ(first.outcome.status, WALK_COMPLETE);
  write_file(scratch / "added", 40000);

  SliceCall during = walk_slice(scratch.path(), walk);
  EXPECT_FALSE(during.outcome.walk_unfinished);
  EXPECT_EQ(during.figures, first.figures) << "the next walk has not ended yet";
  EXPECT_EQ(during.outcome.span.slices, calls);
  EXPECT_EQ(during.outcome.span.ended, first.outcome.span.ended);

  SliceCall second;
  do second = walk_slice(scratch.path(), walk);
  while (second.outcome.span.ended == first.outcome.span.ended);
  EXPECT_EQ(second.figures, du_and_find(scratch.path())) << "the added file counts now";
}

// With standard input closed, the walk's directories take descriptor 0
// among others; none is held between slices all the same.
TEST(SlicedWalk, HoldsNoDescriptorBetweenSlicesWithStandardInputClosed) {
  ScratchDir scratch;
  make_chain(scratch.path(), 20, 1);
  int saved_input = fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_input, 0) << std::strerror(errno);
  ASSERT_EQ(close(0), 0);
  SlicedWalk walk(kShortestSlice);
  std::vector<std::vector<std::pair<int, std::string>>> held;
  for (int call = 0; call < 5; ++call) {
    walk_slice(scratch.path(), walk);
    held.push_back(descriptors_on(std::filesystem::canonical(scratch.path())));
  }
  ASSERT_EQ(dup2(saved_input, 0), 0) << std::strerror(errno);
  close(saved_input);
  for (const std::vector<std::pair<int, std::string>>& after_call : held)
    EXPECT_EQ(after_call, (std::vector<std::pair<int, std::string>>{}));
}

// A call that asks for other files than the walk under way was begun with
// begins a new walk: its figures would mix two choices otherwise.
TEST(SlicedWalk, AnotherChoiceOfFilesBeginsANewWalk) {
  ScratchDir scratch;
  make_chain(scratch.path(), 6, 1);
  SlicedWalk walk(kShortestSlice);
  Directory directory(scratch.path().c_str(), PRIV_UNKNOWN);
  directory.SetSlicedWalk(&walk);
  WalkOutcome outcome;
  size_t count = 0;
  for (bool skip : {false, false, true}) directory.GetDirectorySize(&count, skip, &outcome);
  EXPECT_TRUE(outcome.walk_unfinished);
  EXPECT_EQ(outcome.span.slices, 1u) << "the third call went on with the first walk";
}

// A slice that fails (the start is gone) fails as a whole walk does: 0 and
// 0, whatever the caller's count held, and the reason.
TEST(SlicedWalk, ASliceThatFailsGivesNoFigures) {
  ScratchDir scratch;
  SlicedWalk walk(kShortestSlice);
  Directory directory((scratch / "missing").c_str(), PRIV_UNKNOWN);
  directory.SetSlicedWalk(&walk);
  size_t count = 99;
  WalkOutcome outcome;
  EXPECT_EQ(directory.GetDirectorySize(&count, false, &outcome), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(outcome.status, WALK_FAILED);
  EXPECT_EQ(outcome.error, ENOENT);
}

// After a slice that failed, the next call begins a new walk.
TEST(SlicedWalk, AFailedSliceDropsTheWalkUnderWay) {
  ScratchDir scratch;
  const std::string start = scratch / "start";
  make_directory(start);
  make_chain(start, 6, 1);
  SlicedWalk walk(kShortestSlice);
  for (int call = 0; call < 3; ++call) ASSERT_TRUE(walk_slice(start, walk).outcome.walk_unfinished);
  ASSERT_EQ(rename(start.c_str(), (start + "-away").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(walk_slice(start, walk).outcome.status, WALK_FAILED);
  ASSERT_EQ(rename((start + "-away").c_str(), start.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(walk_slice(start, walk).outcome.span.slices, 1u) << "went on with the dropped walk";
}

// The address space this process has mapped, in bytes.
size_t address_space_in_use() {
  size_t pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm != nullptr) {
    if (fscanf(statm, "%zu", &pages) != 1) pages = 0;
    fclose(statm);
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A slice that runs out of memory (its read buffers are refused: the
// process's address space is held to what it has mapped) throws
// std::bad_alloc, and the next call begins a new walk: once it ends, its
// figures are the tree's, without what the dropped walk had counted.
TEST(SlicedWalk, AfterASliceThatRanOutOfMemoryTheNextCallBeginsANewWalk) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers map address space of their own beyond any limit set here";
#endif
  ScratchDir scratch;
  make_chain(scratch.path(), 6, 1);
  const Figures whole = measure(scratch.path());
  testing_support::ProcessResult result = testing_support::run_in_child([&] {
    // Each walk's read buffers a mapping of their own, which the limit refuses.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    SlicedWalk walk(kShortestSlice);
    for (int call = 0; call < 3; ++call) walk_slice(scratch.path(), walk);
    struct rlimit unlimited;
    getrlimit(RLIMIT_AS, &unlimited);
    struct rlimit held = unlimited;
    held.rlim_cur = address_space_in_use() + 256 * 1024;
    if (setrlimit(RLIMIT_AS, &held) != 0) return 125;
    bool threw = false;
    try {
      walk_slice(scratch.path(), walk);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    setrlimit(RLIMIT_AS, &unlimited);
    if (!threw) {
      std::fprintf(stderr, "the slice did not run out of memory\n");
      return 1;
    }
    size_t calls = 0;
    std::printf("%s\n", figures_text(walk_to_the_end(scratch.path(), walk, calls).figures).c_str());
    return 0;
  });
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, figures_text(whole) + "\n");
}

TEST(SlicedWalk, ACopyGoesOnApartFromTheOriginal) {
  REQUIRE_ORACLES();
  ScratchDir scratch;
  make_chain(scratch.path(), 8, 1);
  SlicedWalk walk(kShortestSlice);
  for (int call = 0; call < 4; ++call) walk_slice(scratch.path(), walk);
  SlicedWalk copy = walk;
  size_t copy_calls = 0;
  SliceCall copy_end = walk_to_the_end(scratch.path(), copy, copy_calls);
  size_t calls = 0;
  SliceCall end = walk_to_the_end(scratch.path(), walk, calls);
  EXPECT_EQ(calls, copy_calls) << "the copy's slices did not advance the original";
  EXPECT_EQ(end.figures, copy_end.figures);
  EXPECT_EQ(end.figures, du_and_find(scratch.path()));
}

}  // namespace

// What each call of a walk in slices does, counted: with slices that are
// spent before they begin, each call takes the walk one step further, and
// the way back to its place costs a call the same at any depth.
class SliceBounds : public testing::TestWithParam<WayBackToAKeptPlace> {};

// A chain deeper than the descriptors a walk keeps open, whose path is
// longer than PATH_MAX: each call opens the level it stood in again (one
// open by its handle, or one openat2 for each PATH_MAX of its path, the
// first of which holds as many names as fit), perhaps its parent through
// "..", and at most one directory to read: not one open a level, as it
// would coming back down level by level; and none left open. With standard
// input closed too, when a level comes back as descriptor 0.
TEST_P(SliceBounds, ADeepChainGoesOnFromWhereTheLastCallStopped) {
  TARVOK_REQUIRE_TOOL("rm", "coreutils");
  KeptPlaceWay coming_back(GetParam());
  if (coming_back.unavailable()) GTEST_SKIP() << *coming_back.unavailable();
  ScratchDir scratch;
  // 17 bytes a level with its slash: the first 240 names take 4079 bytes,
  // and the 241st would make the path as long as PATH_MAX, its NUL left out.
  const std::string name(16, 'c');
  make_directory(scratch / "chain");
  ASSERT_NO_FATAL_FAILURE(make_deep_chain(scratch / "chain", 300, name));
  const std::string top = scratch / "chain";
  const Figures whole = measure(top);
  const int saved_input = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_input, 0) << std::strerror(errno);
  for (bool input_closed : {false, true}) {
    SCOPED_TRACE(input_closed ? "standard input closed" : "standard input open");
    if (input_closed) close(STDIN_FILENO);
    const std::vector<int> open_before = open_descriptors();
    SlicedWalk walk(kShortestSlice);
    SliceCall call;
    size_t calls = 0;
    do {
      call = walk_slice(top, walk);
      ++calls;
      ASSERT_LE(call.outcome.cost.way_back_opens, 3u) << "call " << calls;
      ASSERT_LE(call.outcome.cost.directories_read, 2u) << "call " << calls;
      EXPECT_EQ(call.outcome.cost.search_reads, 0u) << "call " << calls;
    } while (call.outcome.walk_unfinished && calls < kSliceLimit);
    EXPECT_EQ(call.outcome.status, WALK_COMPLETE) << call.outcome.reason;
    EXPECT_EQ(call.figures, whole);
    EXPECT_EQ(open_descriptors(), open_before) << "the walk left a descriptor open";
  }
  ASSERT_EQ(dup2(saved_input, STDIN_FILENO), STDIN_FILENO) << std::strerror(errno);
  close(saved_input);
  EXPECT_EQ(
      testing_support::run_process({testing_support::find_tool("rm"), "-rf", top}).exit_status, 0);
}

// A directory whose whole listing comes in one read is walked a few dozen
// entries a call, each call going on at the entry after the last one
// counted: every entry is stat'ed once over all the calls.
TEST_P(SliceBounds, AListingStopsInTheMiddleAndGoesOnAtTheEntry) {
  KeptPlaceWay coming_back(GetParam());
  if (coming_back.unavailable()) GTEST_SKIP() << *coming_back.unavailable();
  ScratchDir scratch;
  constexpr size_t kFiles = 2000;
  make_directory(scratch / "flat");
  for (size_t file = 0; file < kFiles; ++file)
    write_file(scratch / ("flat/f" + std::to_string(file)), 10);
  const Figures whole = measure(scratch.path());
  SlicedWalk walk(kShortestSlice);
  SliceCall call;
  size_t calls = 0, stated = 0;
  do {
    call = walk_slice(scratch.path(), walk);
    ++calls;
    ASSERT_LE(call.outcome.cost.entries_stated, tarvok_walk::kStepsPerLook) << "call " << calls;
    stated += call.outcome.cost.entries_stated;
  } while (call.outcome.walk_unfinished && calls < kSliceLimit);
  EXPECT_EQ(call.outcome.status, WALK_COMPLETE) << call.outcome.reason;
  EXPECT_EQ(call.figures, whole);
  EXPECT_EQ(stated, whole.count);
}

// A search of a big parent for a level on the way back reads it once a
// call at most, and goes on in the next call where it stopped, until it
// has found the level or read the whole parent. The tree: start/P, which
// holds 3000 files of long names (several reads) and Q/R/S/T. The walk
// stands in S or T when the tree changes.
//  - By its path, the walk comes back down by name, and finds that Q is
//    another directory now (the old one moved away, a new one made in its
//    place): it searches P for the old Q, and does not find it.
//  - By its handle, the walk comes back to where it stood, wherever that
//    is now, and finds its way up lost where R moved out of Q: it comes
//    back down from the start, finds that no entry of P is named Q any
//    more (Q was renamed in place), searches P for it, and goes on in it.
//    It has counted every entry the tree held before the change once (Q
//    met again under its new name is not counted again, but is a move
//    seen).
TEST_P(SliceBounds, ASearchGoesOnAcrossCalls) {
  REQUIRE_ORACLES();
  KeptPlaceWay coming_back(GetParam());
  if (coming_back.unavailable()) GTEST_SKIP() << *coming_back.unavailable();
  ScratchDir scratch, logs;
  const std::string start = std::filesystem::canonical(scratch.path()).string() + "/start";
  make_directory(start);
  make_directory(start + "/P");
  for (int file = 0; file < 3000; ++file)
    write_file(start + "/P/" + std::string(60, 'f') + std::to_string(file), 0);
  for (const char* level : {"/P/Q", "/P/Q/R", "/P/Q/R/S", "/P/Q/R/S/T"})
    make_directory(start + level);
  // The notes say where each call stopped.
  const std::string log_path = logs / "walk.log";
  ASSERT_EQ(dprintf_config_tool("sliced_walk_test", "D_ALWAYS D_FULLDEBUG", log_path.c_str()), 0);
  SlicedWalk walk(kShortestSlice);
  for (size_t calls = 0;
       testing_support::read_file(log_path).find(start + "/P/Q/R/S") == std::string::npos;
       ++calls) {
    ASSERT_LT(calls, kSliceLimit);
    ASSERT_TRUE(walk_slice(start, walk).outcome.walk_unfinished);
  }
  dprintf_config_tool("sliced_walk_test", "D_ALWAYS", nullptr);
  const Figures before = du_and_find(start);
  if (GetParam() == kByPath) {
    rename_or_fail(start + "/P/Q", scratch / "away");
    make_directory(start + "/P/Q");
  } else {
    rename_or_fail(start + "/P/Q/R", scratch / "away");
    rename_or_fail(start + "/P/Q", start + "/P/Q2");
  }
  SliceCall call;
  size_t calls = 0, calls_that_searched = 0;
  do {
    call = walk_slice(start, walk);
    ++calls;
    ASSERT_LE(call.outcome.cost.search_reads, 1u) << "call " << calls;
    calls_that_searched += call.outcome.cost.search_reads;
  } while (call.outcome.walk_unfinished && calls < kSliceLimit);
  EXPECT_GT(calls_that_searched, 2u) << "the search of P took one call";
  if (GetParam() == kByPath) {
    EXPECT_EQ(call.outcome.status, WALK_LOWER_BOUND);
    EXPECT_EQ(call.outcome.directories_moved, 1u);
  } else {
    EXPECT_EQ(call.figures, before);
    EXPECT_EQ(call.outcome.directories_not_entered, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, SliceBounds, testing::Values(kByHandle, kByPath),
                         [](const testing::TestParamInfo<WayBackToAKeptPlace>& info) {
                           return way_name(info.param);
                         });
