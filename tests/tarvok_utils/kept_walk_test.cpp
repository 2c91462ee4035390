// A kept walk as a host polls it: walks numbered as they end, the walk under
// way counted in every answer once an earlier one has ended, and the rest
// between walks that an interval gives, in slices or whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "scratch_dir.h"
#include "tarvok/directory.h"
#include "walker_oracles.h"

namespace {

using std::chrono::nanoseconds;
using testing_support::ScratchDir;
using namespace walker_testing;

// A slice spent before it begins: each call takes the walk one step.
constexpr nanoseconds kShortestSlice{0};
// Longer than any test runs: a walk ended within it rests the calls after.
constexpr nanoseconds kLongInterval = std::chrono::hours(1);

struct Answer {
  Figures figures;
  WalkOutcome outcome;
};

// One call of `directory`, as a host makes it.
Answer ask(Directory& directory, bool skip_multilink_files = false) {
  Answer answer;
  size_t count = 0;
  answer.figures.total = directory.GetDirectorySize(&count, skip_multilink_files, &answer.outcome);
  answer.figures.count = count;
  return answer;
}

// A chain of three directories, each holding a file: several steps a walk.
void make_tree(const ScratchDir& scratch) {
  std::string level;
  for (const char* name : {"a", "b", "c"}) {
    level += std::string(level.empty() ? "" : "/") + name;
    ASSERT_EQ(mkdir((scratch / level).c_str(), 0755), 0) << std::strerror(errno);
    scratch.write_file(level + "/f", std::string(3000, 'f'));
  }
}

// Walks are numbered as they end; until the first has, none is. Once one
// has, every answer carries its figures and number, and what the walk
// under way has counted so far: never more than the tree, over as many
// slices as that walk has taken. The call in which a walk ends has none
// under way; it tells when the walk ended on the monotonic clock.
TEST(KeptWalk, WalksAreNumberedAndTheWalkUnderWayIsCounted) {
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(make_tree(scratch));
  const Figures whole = measure(scratch.path());
  SlicedWalk walk(kShortestSlice);
  Directory directory(scratch.path().c_str(), PRIV_UNKNOWN);
  directory.SetSlicedWalk(&walk);
  std::uint64_t ended = 0;
  size_t slices_of_this_walk = 0;
  for (int call = 0; ended < 3; ++call) {
    ASSERT_LT(call, 1000) << "three walks did not end";
    const auto before = std::chrono::steady_clock::now();
    Answer answer = ask(directory);
    const auto after = std::chrono::steady_clock::now();
    const WalkOutcome& outcome = answer.outcome;
    ++slices_of_this_walk;
    if (outcome.walk_unfinished) {
      EXPECT_EQ(outcome.walk_number, 0u);
      ASSERT_TRUE(outcome.under_way.has_value());
      EXPECT_EQ(outcome.under_way->total, answer.figures.total);
      EXPECT_EQ(outcome.under_way->count, answer.figures.count);
      EXPECT_EQ(outcome.under_way->slices, slices_of_this_walk);
      continue;
    }
    EXPECT_EQ(answer.figures, whole);
    if (!outcome.under_way) {  // a walk ended in this call
      EXPECT_EQ(outcome.walk_number, ++ended);
      EXPECT_GE(outcome.span.ended_monotonic, before);
      EXPECT_LE(outcome.span.ended_monotonic, after);
      EXPECT_EQ(outcome.span.slices, slices_of_this_walk);
      slices_of_this_walk = 0;
      continue;
    }
    EXPECT_EQ(outcome.walk_number, ended);
    EXPECT_EQ(outcome.under_way->slices, slices_of_this_walk);
    EXPECT_LE(outcome.under_way->total, whole.total);
    EXPECT_LE(outcome.under_way->count, whole.count);
  }
}

// With an interval, the calls after a walk has ended give its figures, and
// say that they rested, until the interval has passed since it began; a
// call that asks for another choice of files does not rest, and begins a
// walk of its own. An interval that has always passed rests no call.
TEST(KeptWalk, AnIntervalRestsTheCallsAfterAWalkEnded) {
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(make_tree(scratch));
  const Figures whole = measure(scratch.path());
  for (nanoseconds interval : {kLongInterval, nanoseconds(1)}) {
    SCOPED_TRACE(std::to_string(interval.count()) + " ns");
    const bool rests = interval == kLongInterval;
    SlicedWalk walk(kShortestSlice);
    Directory directory(scratch.path().c_str(), PRIV_UNKNOWN);
    directory.SetSlicedWalk(&walk);
    directory.SetWalkInterval(interval);
    Answer answer;
    for (int call = 0; answer.outcome.walk_number == 0; ++call) {
      ASSERT_LT(call, 1000) << "no walk ended";
      answer = ask(directory);
    }
    const Answer next = ask(directory);
    EXPECT_EQ(next.outcome.rested, rests);
    EXPECT_EQ(next.outcome.under_way.has_value(), !rests);
    EXPECT_EQ(next.figures, whole);
    EXPECT_EQ(next.outcome.walk_number, 1u);
    EXPECT_EQ(next.outcome.span.ended, answer.outcome.span.ended);
    const Answer other_choice = ask(directory, true);
    EXPECT_FALSE(other_choice.outcome.rested);
    EXPECT_TRUE(other_choice.outcome.walk_unfinished) << "began a walk of its own";
  }
}

// A Directory with an interval and no walk in slices keeps whole walks
// itself: its first call walks the whole tree, and the calls after rest on
// that walk's figures. A new Directory keeps none of them.
TEST(KeptWalk, AnIntervalAloneKeepsWholeWalks) {
  ScratchDir scratch;
  ASSERT_NO_FATAL_FAILURE(make_tree(scratch));
  const Figures whole = measure(scratch.path());
  Directory directory(scratch.path().c_str(), PRIV_UNKNOWN);
  directory.SetWalkInterval(kLongInterval);
  const Answer first = ask(directory);
  EXPECT_EQ(first.figures, whole);
  EXPECT_EQ(first.outcome.status, WALK_COMPLETE);
  EXPECT_EQ(first.outcome.walk_number, 1u);
  EXPECT_EQ(first.outcome.span.slices, 1u);
  EXPECT_FALSE(first.outcome.rested);
  scratch.write_file("later", std::string(5000, 'l'));
  const Answer second = ask(directory);
  EXPECT_TRUE(second.outcome.rested);
  EXPECT_EQ(second.figures, whole) << "a call that rests reads nothing";
  EXPECT_EQ(second.outcome.cost.directories_read, 0u);
  EXPECT_EQ(second.outcome.cost.entries_stated, 0u);
  EXPECT_EQ(second.outcome.cost.way_back_opens, 0u);
  EXPECT_EQ(second.outcome.cost.search_reads, 0u);
  EXPECT_GT(second.outcome.cost.wall.count(), 0) << "the call's own time, however short";
  Directory another(scratch.path().c_str(), PRIV_UNKNOWN);
  another.SetWalkInterval(kLongInterval);
  EXPECT_EQ(ask(another).figures, measure(scratch.path()));
}

}  // namespace
