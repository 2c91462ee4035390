// Tests of the Directory walker on real trees, with GNU du and find as the
// oracles. The walker leaves out the starting directory itself, so its
// total is `du -s -B1 DIR` minus DIR's own allocated bytes and its count is
// the number of lines of `find DIR -mindepth 1`.
#include "tarvok/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "directory_walk_observer.h"
#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "tarvok/tarvok_debug.h"
#include "walk_harness.h"
#include "walker_oracles.h"

namespace {

using testing_support::environment_with;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::run_process;
using testing_support::ScratchDir;
using namespace walker_testing;

// Builds trees below a scratch directory.
class TreeTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return scratch / name; }

  std::string make_dir(const std::string& name, mode_t mode = 0755) {
    std::string p = path(name);
    EXPECT_EQ(mkdir(p.c_str(), mode), 0) << p << ": " << std::strerror(errno);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);  // not narrowed by the umask
    return p;
  }
  std::string make_file(const std::string& name, size_t bytes) {
    return scratch.write_file(name, std::string(bytes, 'x'));
  }
  void make_symlink(const std::string& target, const std::string& name) {
    EXPECT_EQ(symlink(target.c_str(), path(name).c_str()), 0)
        << name << ": " << std::strerror(errno);
  }
  void make_link(const std::string& existing, const std::string& name) {
    EXPECT_EQ(link(existing.c_str(), path(name).c_str()), 0)
        << name << ": " << std::strerror(errno);
  }
  void give(const std::string& name, uid_t uid, gid_t gid) {
    EXPECT_EQ(lchown(path(name).c_str(), uid, gid), 0) << name << ": " << std::strerror(errno);
  }

  // Sends the walker's debug lines to a log of this test's own.
  void capture_log() {
    log_path = logs / ("walker" + std::to_string(++log_serial) + ".log");
    ASSERT_EQ(
        dprintf_config_tool("directory_test", "D_ALWAYS D_ERROR D_FULLDEBUG", log_path.c_str()), 0);
  }
  std::string log() const { return read_file(log_path); }

  // Measures `dir` expecting the start error: 0 and 0, and one D_ERROR line
  // naming the path and `reason`.
  void expect_start_error(const std::string& dir, priv_state priv, const std::string& reason) {
    capture_log();
    EXPECT_EQ(measure(dir, priv), (Figures{0, 0}));
    std::string lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find("Directory: cannot "), std::string::npos) << lines;
    EXPECT_NE(lines.find(dir + ": " + reason), std::string::npos) << lines;
  }

  ScratchDir scratch;
  ScratchDir logs;
  std::string log_path;
  int log_serial = 0;  // each capture_log starts a fresh file
};

// Counts the directories the walk says it entered.
class CountEntered : public DirectoryWalkObserver {
 public:
  void entered(size_t) override { ++count; }
  size_t count = 0;
};

TEST_F(TreeTest, OrdinaryTreeMatchesDuAndFind) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  make_file("empty", 0);
  make_file("one_byte", 1);
  make_file("block_and_a_bit", 5000);
  make_file("hundred_k", 100 * 1024);
  make_dir("empty_dir");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  // Names that begin as "." and ".." do and are entries all the same.
  make_file(".a", 2000);
  make_file("..b", 2000);
  make_dir("...");
  // Deeper than the walker keeps descriptors for, with entries left to read
  // at every level when it comes back up, and a wide directory whose
  // entries take several reads.
  std::string chain;
  for (int level = 0; level < 40; ++level) {
    chain += (level ? "/" : "") + std::string("n");
    make_dir(chain);
    for (const char* side : {"a", "b", "c"}) {
      make_dir(chain + "/" + side);
      make_file(chain + "/" + side + "/f", 100);
      make_file(chain + "/" + side + "_file", 3000);
    }
  }
  make_dir("wide");
  for (int i = 0; i < 3000; ++i) make_file("wide/entry_with_a_long_name_" + std::to_string(i), 0);

  Figures expected = du_and_find(scratch.path());
  EXPECT_EQ(expected.count, 9u + 40 * 10 + 1 + 3000);
  EXPECT_EQ(measure(scratch.path()), expected);
  // The walk tells an observer of each directory it enters, and of no other
  // entry: the tests that act at a chosen depth rely on it.
  CountEntered entered;
  size_t count = 0;
  measure_directory_observed(scratch.path().c_str(), PRIV_UNKNOWN, &count, false, entered);
  EXPECT_EQ(entered.count, find_selected(scratch.path(), {"-type", "d"}).count);
}

TEST_F(TreeTest, HardLinksCountOnceOrNotAtAll) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  make_dir("a");
  make_dir("b");
  std::string three = make_file("a/three_links", 20000);
  make_link(three, "b/second");
  make_link(three, "third");
  ScratchDir outside;
  std::string shared = outside.write_file("shared", std::string(9000, 's'));
  make_link(shared, "a/linked_from_outside");
  make_file("single", 7000);

  // Each name counts, each inode's blocks once.
  Figures all = du_and_find(scratch.path());
  EXPECT_EQ(all.count, 7u);
  EXPECT_EQ(measure(scratch.path(), PRIV_UNKNOWN, false), all);

  // Skipping leaves multi-link files out of both figures; directories stay.
  Figures single_links =
      find_selected(scratch.path(), {"(", "-type", "d", "-o", "-links", "1", ")"});
  EXPECT_EQ(single_links.count, 3u);
  EXPECT_EQ(measure(scratch.path(), PRIV_UNKNOWN, true), single_links);
}

TEST_F(TreeTest, SparseFileCountsAllocatedBlocks) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  std::string sparse = path("sparse");
  int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "end", 3, 100 * 1024 * 1024), 3);
  close(fd);

  Figures figures = measure(scratch.path());
  EXPECT_EQ(figures, du_and_find(scratch.path()));
  EXPECT_LT(figures.total, 1024 * 1024) << "the apparent size was counted";
}

TEST_F(TreeTest, SymbolicLinksAreNotFollowed) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  ScratchDir outside;
  outside.write_file("big", std::string(200 * 1024, 'b'));
  make_file("target", 4000);
  make_symlink("target", "to_file");
  make_symlink(outside.path(), "to_outside_dir");
  make_symlink("loop_b", "loop_a");
  make_symlink("loop_a", "loop_b");
  make_symlink(".", "to_self_dir");
  make_symlink("nowhere", "dangling");
  // A long target takes a block of its own on most file systems (and xfs
  // takes none longer than 1024 bytes).
  make_symlink(std::string(1000, 'l'), "long_target");

  Figures expected = du_and_find(scratch.path());
  EXPECT_EQ(expected.count, 8u);
  EXPECT_EQ(measure(scratch.path()), expected);
}

TEST_F(TreeTest, EmptyStartingDirectory) { EXPECT_EQ(measure(scratch.path()), (Figures{0, 0})); }

// A starting directory that cannot be measured. A symbolic link is refused
// even when it leads to a directory: whoever controls its name would choose
// what a root host reads.
TEST_F(TreeTest, BadStartingDirectory) {
  struct Case {
    const char* name;
    const char* reason;
    priv_state priv;
  };
  make_file("plain_file", 10);
  make_dir("real_dir");
  make_file("real_dir/inside", 3000);
  make_symlink("real_dir", "link_to_dir");
  make_symlink("nowhere", "dangling_link");
  make_symlink("loop_b", "loop_a");
  make_symlink("loop_a", "loop_b");
  const char* const not_followed = "a symbolic link, which is not followed";
  for (const Case& c : {Case{"missing", "No such file or directory", PRIV_UNKNOWN},
                        Case{"plain_file", "Not a directory", PRIV_UNKNOWN},
                        Case{"link_to_dir", not_followed, PRIV_USER},
                        Case{"link_to_dir/", not_followed, PRIV_UNKNOWN},
                        Case{"link_to_dir//", not_followed, PRIV_FILE_OWNER},
                        Case{"dangling_link", not_followed, PRIV_UNKNOWN},
                        Case{"loop_a", not_followed, PRIV_UNKNOWN},
                        // A loop on the way to the start is the kernel's to name.
                        Case{"loop_a/inside", "Too many levels of symbolic links", PRIV_UNKNOWN}}) {
    SCOPED_TRACE(c.name);
    expect_start_error(path(c.name), c.priv, c.reason);
  }
}

// Symbolic links before the last component of the start are resolved, and
// trailing slashes of a real directory do no harm.
TEST_F(TreeTest, StartPathResolvesLinksBeforeItsLastComponent) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  make_dir("real_dir");
  make_dir("real_dir/sub");
  make_file("real_dir/sub/f", 5000);
  make_symlink("real_dir", "link_to_dir");
  Figures expected = du_and_find(path("real_dir/sub"));
  EXPECT_EQ(expected.count, 1u);
  for (const char* name : {"link_to_dir/sub", "real_dir/sub/", "link_to_dir/sub//"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(measure(path(name)), expected);
  }
  // The root, however many slashes name it, is the root: a walk of it with
  // a budget spent before its first read finds it and counts nothing.
  for (const char* root : {"/", "///"}) {
    SCOPED_TRACE(root);
    Directory directory(root, PRIV_UNKNOWN);
    directory.SetTimeBudget(std::chrono::nanoseconds::zero());
    WalkOutcome outcome;
    size_t count = 1;
    EXPECT_EQ(directory.GetDirectorySize(&count, false, &outcome), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(outcome.status, WALK_LOWER_BOUND) << outcome.reason;
    EXPECT_TRUE(outcome.budget_spent);
  }
}

// A start that the owner may not read, when reading as the owner.
TEST_F(TreeTest, StartTheOwnerCannotRead) {
  if (!running_as_root()) GTEST_SKIP() << "reading as the owner needs root";
  make_dir("owner_locked_out", 0);
  make_file("owner_locked_out/inside", 10);
  give("owner_locked_out", kNobody, kNobody);
  expect_start_error(path("owner_locked_out"), PRIV_FILE_OWNER, "Permission denied");
}

// As root, a job's tree is read as its owner for PRIV_USER and
// PRIV_FILE_OWNER only; what the owner cannot read is counted, not entered.
TEST_F(TreeTest, OwnerStatesReadAsTheOwner) {
  if (!running_as_root()) GTEST_SKIP() << "switching identity needs root";
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  make_dir("job");
  make_file("job/output", 3000);
  make_dir("job/root_only", 0700);  // the owner may not read or search it
  make_file("job/root_only/secret", 50000);
  make_dir("job/root_only/deeper");
  give("job", kNobody, kNobody);
  give("job/output", kNobody, kNobody);

  std::string job = path("job");
  Figures as_root = du_and_find(job);
  Figures as_owner = find_selected(job, not_below(job + "/root_only"));
  EXPECT_EQ(as_owner.count, 2u);
  struct Case {
    priv_state priv;
    Figures expected;
  };
  for (const Case& c :
       {Case{PRIV_FILE_OWNER, as_owner}, Case{PRIV_USER, as_owner}, Case{PRIV_ROOT, as_root},
        Case{PRIV_UNKNOWN, as_root}, Case{PRIV_TARVOK, as_root}, Case{PRIV_TARVOK_FINAL, as_root},
        Case{PRIV_USER_FINAL, as_root}}) {
    SCOPED_TRACE(c.priv);
    capture_log();
    EXPECT_EQ(measure(job, c.priv), c.expected);
    bool entered = c.expected == as_root;
    EXPECT_EQ(log().find("did not enter directory " + job + "/root_only: Permission denied") ==
                  std::string::npos,
              entered)
        << log();
  }
}

// A tree that root owns is read as root in the owner states too: taking
// the owner's identity would drop the capabilities that let root read a
// directory closed to all but its own owner, another user.
TEST_F(TreeTest, RootsOwnTreeIsReadAsRootInTheOwnerStates) {
  if (!running_as_root()) GTEST_SKIP() << "a tree owned by root needs root";
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  make_dir("job");
  make_dir("job/strangers", 0700);
  make_file("job/strangers/f", 5000);
  give("job/strangers", kStranger, kStrangerGroup);
  const Figures whole = du_and_find(path("job"));
  ASSERT_EQ(whole.count, 2u);
  for (priv_state priv : {PRIV_USER, PRIV_FILE_OWNER}) {
    SCOPED_TRACE(priv);
    EXPECT_EQ(measure(path("job"), priv), whole);
  }
}

// Directories that the reader may list but not search, or search but not
// list: counted with their own blocks; what cannot be stat'ed is counted
// without blocks.
TEST_F(TreeTest, UnreadableDirectoriesAreCountedNotEntered) {
  TARVOK_REQUIRE_TOOL("find", "findutils");
  if (!running_as_root())
    GTEST_SKIP() << "making directories unreadable to root needs another identity";
  make_dir("job");
  make_dir("job/locked");
  make_file("job/locked/f", 9000);
  make_dir("job/search_only");
  make_file("job/search_only/f", 9000);
  make_dir("job/list_only");
  make_file("job/list_only/f", 9000);
  make_dir("job/list_only/sub");
  make_file("job/ok", 9000);
  for (const char* name : {"job", "job/locked", "job/search_only", "job/list_only"})
    give(name, kStranger, kStrangerGroup);
  ASSERT_EQ(chmod(path("job/locked").c_str(), 0), 0);
  ASSERT_EQ(chmod(path("job/search_only").c_str(), 0111), 0);
  ASSERT_EQ(chmod(path("job/list_only").c_str(), 0444), 0);

  std::string job = path("job");
  std::vector<std::string> readable = not_below(job + "/locked");
  for (const std::string& p : not_below(job + "/search_only")) readable.push_back(p);
  Figures expected = find_selected(job, readable);
  // The names in list_only are counted, but their blocks cannot be seen.
  expected.total -= find_selected(job + "/list_only", {}).total;

  capture_log();
  EXPECT_EQ(measure(job, PRIV_FILE_OWNER), expected);
  std::string lines = log();
  EXPECT_NE(lines.find("did not enter directory " + job + "/locked: Permission denied"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("did not enter directory " + job + "/search_only: Permission denied"),
            std::string::npos);
  EXPECT_NE(lines.find("cannot stat " + job + "/list_only/f: Permission denied"),
            std::string::npos);
  // Of them all, list_only alone is entered: an observer hears of no entry
  // that could not be stat'ed.
  CountEntered entered;
  size_t count = 0;
  measure_directory_observed(job.c_str(), PRIV_FILE_OWNER, &count, false, entered);
  EXPECT_EQ(entered.count, 1u);
}

// Without a passwd entry the owner reads with the directory's group alone.
TEST_F(TreeTest, OwnerWithoutPasswdEntryHasTheDirectorysGroup) {
  if (!running_as_root()) GTEST_SKIP() << "switching identity needs root";
  TARVOK_REQUIRE_TOOL("find", "findutils");
  make_dir("job", 0700);
  make_dir("job/group_readable", 0750);
  make_file("job/group_readable/f", 100);
  make_dir("job/other_group", 0750);
  make_file("job/other_group/f", 100);
  give("job", kStranger, kStrangerGroup);
  give("job/group_readable", 0, kStrangerGroup);
  give("job/other_group", 0, kOtherGroup);

  std::string job = path("job");
  EXPECT_EQ(measure(job, PRIV_FILE_OWNER), find_selected(job, not_below(job + "/other_group")));
}

// Makes `depth` nested directories "d" below `top`, without long paths.

// The walk of a chain far deeper than any descriptor limit, in a process
// whose limit is 64 descriptors: the whole tree, and not one descriptor
// given up for want of descriptors (each would be noted at D_FULLDEBUG).
TEST_F(TreeTest, DeepChainUnderSmallDescriptorLimit) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  TARVOK_REQUIRE_TOOL("rm", "coreutils");
  constexpr int kDepth = 20000;
  // Ample for the walk, even under a sanitizer on a busy machine.
  constexpr unsigned kTimeLimitSeconds = 300;
  make_deep_chain(make_dir("chain"), kDepth, "d", "last_leaf_dir");
  Figures expected = du_and_find(scratch.path());
  ASSERT_EQ(expected.count, kDepth + 2u);

  ProcessResult result = walk_in_child(
      [&](std::string& failure) {
        dprintf_config_tool("directory_test", "D_ALWAYS D_ERROR D_FULLDEBUG", nullptr);
        WalkOutcome outcome;
        Figures figures = measure(scratch.path(), PRIV_UNKNOWN, outcome);
        if (outcome.status != WALK_COMPLETE)
          failure = "the walk ended with status " + std::to_string(outcome.status) + ": " +
                    outcome.reason;
        return figures;
      },
      kTimeLimitSeconds, 64);
  expect_walk_gave(result, expected);
  EXPECT_EQ(result.err, "");
  // Too deep for the scratch directory's own clean-up; rm copes.
  EXPECT_EQ(run_process({testing_support::find_tool("rm"), "-rf", path("chain")}).exit_status, 0);
}

// Entries of other mounts below the start: directories and files mounted
// over entries of the tree, from the same file system (bind mounts) or
// another one. Each is counted as the entry it covers, with no blocks, and
// a directory is not entered, which makes the figures a lower bound. The
// mounts are made, and the tree walked, in a child process in a mount
// namespace of its own, so that nothing outlives the test. The descriptor
// opened to learn that a directory is a mount point is closed again.
struct MountCase {
  const char* name;
  // Shell commands making the mounts, with TREE and OUTSIDE in the environment.
  const char* mount_commands;
  // The entries of the tree that the commands mount over.
  std::vector<std::string> mount_points;
  // How many of them are directories, which the walk does not enter.
  size_t directories_not_entered;
};

// What the mount tests compare of how a walk ended.
std::string outcome_text(const WalkOutcome& outcome) {
  return "status " + std::to_string(outcome.status) + ", directories not entered " +
         std::to_string(outcome.directories_not_entered) + ", entries without size " +
         std::to_string(outcome.entries_without_size) + ", directories moved " +
         std::to_string(outcome.directories_moved) + "\n";
}

void PrintTo(const MountCase& c, std::ostream* out) { *out << c.name; }

class MountTest : public TreeTest, public testing::WithParamInterface<MountCase> {};

TEST_P(MountTest, StaysOnTheStartingMount) {
  if (!running_as_root()) GTEST_SKIP() << "mounting needs root";
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  TARVOK_REQUIRE_TOOL("mount", "mount");
  ScratchDir outside;
  outside.write_file("elsewhere", std::string(50000, 'e'));
  make_dir("kept");
  make_file("kept/f", 20000);
  make_dir("bind_of_outside");
  make_dir("bind_of_kept");
  make_file("plain", 9000);

  // The status of a child that could not make the mounts.
  constexpr int kCannotMount = 77;
  ProcessOptions options;
  options.env = environment_with({"TREE=" + scratch.path(), "OUTSIDE=" + outside.path()});
  options.time_limit_seconds = kWalkTimeLimitSeconds;
  ProcessResult result = run_in_child(
      [&] {
        if (!enter_private_mount_namespace() || std::system(GetParam().mount_commands) != 0)
          return kCannotMount;
        dprintf_config_tool("directory_test", "D_ALWAYS D_ERROR", nullptr);
        WalkOutcome outcome;
        CountEntered entered;
        Figures figures;
        figures.total = measure_directory_observed(scratch.path().c_str(), PRIV_UNKNOWN,
                                                   &figures.count, false, entered, &outcome);
        std::printf("%s\n%sdescriptors left on the tree: %zu\ndirectories entered: %zu\n",
                    figures_text(figures).c_str(), outcome_text(outcome).c_str(),
                    descriptors_on(std::filesystem::canonical(scratch.path())).size(),
                    entered.count);
        return 0;
      },
      options);
  if (result.exit_status == kCannotMount)
    GTEST_SKIP() << "cannot mount in a private mount namespace here: " << result.err;

  // The tree as it is without the mounts, less the blocks of what they cover.
  // Where directories own no blocks (tmpfs), neither a directory mounted
  // over nor the one mounted on it shows any, and only that it is not
  // entered tells; the files mounted over still show theirs.
  Figures expected = du_and_find(scratch.path());
  const bool directories_own_blocks = testing_support::allocated_bytes(scratch.path()) > 0;
  for (const std::string& name : GetParam().mount_points) {
    const long long blocks = testing_support::allocated_bytes(path(name));
    if (directories_own_blocks || !std::filesystem::is_directory(path(name))) {
      ASSERT_GT(blocks, 0) << name << " would not show its blocks";
    }
    expected.total -= blocks;
  }
  WalkOutcome expected_outcome;
  expected_outcome.directories_not_entered = GetParam().directories_not_entered;
  if (expected_outcome.directories_not_entered != 0) expected_outcome.status = WALK_LOWER_BOUND;
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // kept, bind_of_outside and bind_of_kept, but for those mounted over.
  const size_t entered = 3 - GetParam().directories_not_entered;
  EXPECT_EQ(result.out, figures_text(expected) + "\n" + outcome_text(expected_outcome) +
                            "descriptors left on the tree: 0\ndirectories entered: " +
                            std::to_string(entered) + "\n");
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, MountTest,
    testing::Values(
        MountCase{"DirectoriesBoundFromOutsideAndInside",
                  "mount --bind \"$OUTSIDE\" \"$TREE/bind_of_outside\" && "
                  "mount --bind \"$TREE/kept\" \"$TREE/bind_of_kept\"",
                  {"bind_of_outside", "bind_of_kept"},
                  2},
        MountCase{"FileBoundFromTheSameFileSystem",
                  "mount --bind \"$OUTSIDE/elsewhere\" \"$TREE/plain\"",
                  {"plain"},
                  0},
        MountCase{
            "FileFromTmpfsOverAFile",
            "mount -t tmpfs tmpfs \"$OUTSIDE\" && head -c 50000 /dev/zero > \"$OUTSIDE/big\" && "
            "mount --bind \"$OUTSIDE/big\" \"$TREE/plain\"",
            {"plain"},
            0}),
    [](const testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

// Where a directory's link count is 1 whatever it holds (btrfs; overlayfs
// for a directory merged from both layers), it says nothing of how many
// subdirectories the directory holds, and a walk of a still tree is
// complete. The tree: an overlay of lower/{d/sub, e/f} and upper/{d, e},
// which merges d and e, mounted in a child process in a mount namespace of
// its own.
TEST_F(TreeTest, LinkCountOfOneIsNoSignOfAMove) {
  if (!running_as_root()) GTEST_SKIP() << "mounting needs root";
  TARVOK_REQUIRE_TOOL("mount", "mount");
  for (const char* dir : {"lower", "lower/d", "lower/d/sub", "lower/e", "upper", "upper/d",
                          "upper/e", "work", "merged"})
    make_dir(dir);
  make_file("lower/e/f", 3000);
  constexpr int kCannotMount = 77;
  ProcessOptions options;
  options.env = environment_with({"TREE=" + scratch.path()});
  options.time_limit_seconds = kWalkTimeLimitSeconds;
  ProcessResult result = run_in_child(
      [&] {
        if (!enter_private_mount_namespace() ||
            std::system("mount -t overlay overlay -o lowerdir=\"$TREE/lower\",upperdir=\"$TREE/"
                        "upper\",workdir=\"$TREE/work\" \"$TREE/merged\"") != 0)
          return kCannotMount;
        struct stat merged;
        if (stat(path("merged/e").c_str(), &merged) != 0 || merged.st_nlink != 1)
          return kCannotMount;
        WalkOutcome outcome;
        Figures figures = measure(path("merged"), PRIV_UNKNOWN, outcome);
        std::printf("count %zu\n%s", figures.count, outcome_text(outcome).c_str());
        return 0;
      },
      options);
  if (result.exit_status == kCannotMount)
    GTEST_SKIP() << "cannot mount an overlay whose merged directories have a link count of 1 "
                    "here: "
                 << result.err;
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "count 4\n" + outcome_text(WalkOutcome{}));
}

// Moves directories at one moment of a walk: when it enters a directory
// `depth` levels below the start.
class MoveWhenEntering : public DirectoryWalkObserver {
 public:
  MoveWhenEntering(size_t depth, std::vector<std::pair<std::string, std::string>> renames)
      : depth_(depth), renames_(std::move(renames)) {}
  void entered(size_t depth) override {
    if (depth != depth_ || moved_) return;
    for (const auto& [from, to] : renames_)
      EXPECT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << ": " << std::strerror(errno);
    moved_ = true;
  }
  bool moved() const { return moved_; }

 private:
  size_t depth_;                                              // where to act
  std::vector<std::pair<std::string, std::string>> renames_;  // what to move, in order
  bool moved_ = false;                                        // done already
};

// A directory moved while the walk is deep below it: the walk finishes the
// moved directory through what it holds open, then finds its way back to
// the deepest directory that did not move and counts everything that stayed
// in the tree. The tree:
//   TOP/{siblings}/p1/{siblings}/p2/{siblings}/p3/p4/m/d/d/.../d
// with a file beside each d: the walk is 40 levels below m, far below the
// levels that keep a descriptor, when the moves are made. p3, p4 and m hold
// nothing but the path down, so all of the tree is counted, whatever the
// order in which directories list their entries: whatever moved had been
// walked in full.
struct MoveCase {
  const char* name;
  // Renames, TOP standing for the start and OUTSIDE for a directory outside it.
  std::vector<std::pair<std::string, std::string>> renames;
  // Walked with standard input closed: descriptor 0 is then the lowest
  // free one, which a level found again on the way back takes.
  bool standard_input_closed = false;
};

void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }

// True when reading `dir` gives some entry after `name`.
bool listed_after(const std::string& dir, const std::string& name) {
  DIR* stream = opendir(dir.c_str());
  EXPECT_NE(stream, nullptr) << dir << ": " << std::strerror(errno);
  bool seen = false, after = false;
  while (const struct dirent* entry = stream != nullptr ? readdir(stream) : nullptr) {
    std::string listed = entry->d_name;
    if (listed == "." || listed == "..") continue;
    after |= seen;
    seen |= listed == name;
  }
  if (stream != nullptr) closedir(stream);
  return after;
}

class MovedDirectoryTest : public TreeTest, public testing::WithParamInterface<MoveCase> {};

TEST_P(MovedDirectoryTest, EverythingThatStayedIsCounted) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  constexpr int kDepthBelowMoved = 40;
  // Entries beside the path in TOP, p1 and p2, some listed after it, so
  // that the walk reads them after it has come back up: half of them made
  // before the path's next directory and half after it, for directories
  // that list entries in the order they were made or in its reverse, and
  // more after it, for those that list them by a hash of their names,
  // until one is listed after it.
  auto make_siblings = [&](const std::string& parent, int first, int end) {
    for (int i = first; i < end; ++i) {
      const std::string sibling = std::to_string(i);
      make_file(parent + "file_" + sibling, 1000 + 700 * i);
      make_dir(parent + "dir_" + sibling);
      make_file(parent + "dir_" + sibling + "/f", 3000);
    }
  };
  std::string dir;  // "" or ending in '/'
  for (const std::string child : {"p1", "p2", "p3", "p4", "m"}) {
    const bool with_siblings = child == "p1" || child == "p2" || child == "p3";
    if (with_siblings) make_siblings(dir, 0, 4);
    make_dir(dir + child);
    if (with_siblings) {
      make_siblings(dir, 4, 8);
      for (int late = 0; !listed_after(path(dir), child); ++late) {
        ASSERT_LT(late, 100) << path(dir) << " lists " << child << " last";
        make_file(dir + "late_" + std::to_string(late), 1000);
      }
    }
    dir += child + "/";
  }
  for (int level = 0; level < kDepthBelowMoved; ++level) {
    make_file(dir + "f", 2000);
    dir += "d/";
    make_dir(dir);
  }
  Figures before = du_and_find(scratch.path());

  ScratchDir outside;
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& [from, to] : GetParam().renames) {
    auto expand = [&](const std::string& name) {
      return name.rfind("TOP/", 0) == 0 ? path(name.substr(4)) : outside / name.substr(8);
    };
    renames.emplace_back(expand(from), expand(to));
  }
  MoveWhenEntering mover(5 + kDepthBelowMoved, renames);
  size_t count = 0;
  capture_log();
  const int saved_input =
      GetParam().standard_input_closed ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  if (GetParam().standard_input_closed) close(STDIN_FILENO);
  filesize_t total =
      measure_directory_observed(scratch.path().c_str(), PRIV_UNKNOWN, &count, false, mover);
  if (GetParam().standard_input_closed) {
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), -1) << "the walk left descriptor 0 open";
    if (saved_input >= 0) {
      dup2(saved_input, STDIN_FILENO);
      close(saved_input);
    }
  }
  ASSERT_TRUE(mover.moved()) << "the walk never came that deep";
  EXPECT_EQ((Figures{total, count}), before) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MovedDirectoryTest,
    testing::Values(
        MoveCase{"MovedOut", {{"TOP/p1/p2/p3/p4/m", "OUTSIDE/m"}}},
        // p2 is found again by its inode under its new name.
        MoveCase{"MovedOutAndAnAncestorRenamedInPlace",
                 {{"TOP/p1/p2/p3/p4/m", "OUTSIDE/m"}, {"TOP/p1/p2", "TOP/p1/p2_renamed"}}},
        // p3 is no longer in p2: the walk goes on in p2.
        MoveCase{"MovedOutAndAnAncestorMovedOutToo",
                 {{"TOP/p1/p2/p3/p4/m", "OUTSIDE/m"}, {"TOP/p1/p2/p3", "OUTSIDE/p3"}}},
        MoveCase{"MovedOutWithStandardInputClosed", {{"TOP/p1/p2/p3/p4/m", "OUTSIDE/m"}}, true},
        // A d 20 levels down: of the 19 levels found again, those below the
        // 16th take the slots of the first ones, which give their
        // descriptors up, descriptor 0 among them.
        MoveCase{"MovedOutFarDownWithStandardInputClosed",
                 {{"TOP/p1/p2/p3/p4/m/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d", "OUTSIDE/d"}},
                 true}),
    [](const testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

}  // namespace
