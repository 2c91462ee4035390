// Tests of the Directory walker on real trees, with GNU du and find as the
// oracles. The walker leaves out the starting directory itself, so its
// total is `du -s -B1 DIR` minus DIR's own allocated bytes and its count is
// the number of lines of `find DIR -mindepth 1`.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "directory.h"
#include "fs_identity.h"
#include "process.h"
#include "scratch_dir.h"
#include "tarvok_debug.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::ScratchDir;

// A uid and gids with no passwd or group entry, and one that has them.
constexpr uid_t kStranger = 54321;
constexpr gid_t kStrangerGroup = 54322;
constexpr gid_t kOtherGroup = 54323;
constexpr uid_t kNobody = 65534;

struct Figures {
  filesize_t total;
  size_t count;
  bool operator==(const Figures&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Figures& f) {
  return out << "{total " << f.total << ", count " << f.count << "}";
}

Figures measure(const std::string& dir, priv_state priv = PRIV_UNKNOWN, bool skip_multilink = false) {
  size_t count = 12345;  // must be overwritten
  Directory directory(dir.c_str(), priv);
  filesize_t total = directory.GetDirectorySize(&count, skip_multilink);
  return {total, count};
}

filesize_t own_allocated_bytes(const std::string& dir) {
  struct stat st;
  EXPECT_EQ(lstat(dir.c_str(), &st), 0) << dir << ": " << std::strerror(errno);
  return static_cast<filesize_t>(st.st_blocks) * 512;
}

// The lines of a tool's standard output; fails the test when it did not succeed.
std::vector<std::string> output_lines(const std::vector<std::string>& argv) {
  ProcessResult result = run_process(argv);
  EXPECT_EQ(result.exit_status, 0) << argv[0] << ": " << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// GNU du for the total (each inode once) and find for the count.
Figures du_and_find(const std::string& dir) {
  std::vector<std::string> du = output_lines({"/usr/bin/du", "-s", "-B1", dir});
  filesize_t du_total = du.empty() ? -1 : std::stoll(du[0]);
  size_t count = output_lines({"/usr/bin/find", dir, "-mindepth", "1", "-printf", ".\n"}).size();
  return {du_total - own_allocated_bytes(dir), count};
}

// find alone, for the entries that `predicates` select: their number and
// their allocated bytes, without merging hard links.
Figures find_selected(const std::string& dir, const std::vector<std::string>& predicates) {
  std::vector<std::string> argv = {"/usr/bin/find", dir, "-mindepth", "1"};
  argv.insert(argv.end(), predicates.begin(), predicates.end());
  argv.insert(argv.end(), {"-printf", "%b\n"});
  Figures figures{0, 0};
  for (const std::string& blocks : output_lines(argv)) {
    figures.total += std::stoll(blocks) * 512;
    ++figures.count;
  }
  return figures;
}

// find predicates that leave out everything below `subdir` (but not it).
std::vector<std::string> not_below(const std::string& subdir) { return {"-not", "-path", subdir + "/*"}; }

bool running_as_root() { return geteuid() == 0; }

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
    EXPECT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << name << ": " << std::strerror(errno);
  }
  void make_link(const std::string& existing, const std::string& name) {
    EXPECT_EQ(link(existing.c_str(), path(name).c_str()), 0) << name << ": " << std::strerror(errno);
  }
  void give(const std::string& name, uid_t uid, gid_t gid) {
    EXPECT_EQ(lchown(path(name).c_str(), uid, gid), 0) << name << ": " << std::strerror(errno);
  }

  // Sends the walker's debug lines to a log of this test's own.
  void capture_log() {
    log_path = logs / ("walker" + std::to_string(++log_serial) + ".log");
    ASSERT_EQ(dprintf_config_tool("directory_test", "D_ALWAYS D_ERROR D_FULLDEBUG", log_path.c_str()), 0);
  }
  std::string log() const { return read_file(log_path); }

  ScratchDir scratch;
  ScratchDir logs;
  std::string log_path;
  int log_serial = 0;  // each capture_log starts a fresh file
};

TEST_F(TreeTest, OrdinaryTreeMatchesDuAndFind) {
  make_file("empty", 0);
  make_file("one_byte", 1);
  make_file("block_and_a_bit", 5000);
  make_file("hundred_k", 100 * 1024);
  make_dir("empty_dir");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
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
  EXPECT_EQ(expected.count, 6u + 40 * 10 + 1 + 3000);
  EXPECT_EQ(measure(scratch.path()), expected);
}

TEST_F(TreeTest, HardLinksCountOnceOrNotAtAll) {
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
  Figures single_links = find_selected(scratch.path(), {"(", "-type", "d", "-o", "-links", "1", ")"});
  EXPECT_EQ(single_links.count, 3u);
  EXPECT_EQ(measure(scratch.path(), PRIV_UNKNOWN, true), single_links);
}

TEST_F(TreeTest, SparseFileCountsAllocatedBlocks) {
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
  ScratchDir outside;
  outside.write_file("big", std::string(200 * 1024, 'b'));
  make_file("target", 4000);
  make_symlink("target", "to_file");
  make_symlink(outside.path(), "to_outside_dir");
  make_symlink("loop_b", "loop_a");
  make_symlink("loop_a", "loop_b");
  make_symlink(".", "to_self_dir");
  make_symlink("nowhere", "dangling");
  // A long target takes a block of its own on most file systems.
  make_symlink(std::string(3000, 'l'), "long_target");

  Figures expected = du_and_find(scratch.path());
  EXPECT_EQ(expected.count, 8u);
  EXPECT_EQ(measure(scratch.path()), expected);
}

TEST_F(TreeTest, EmptyStartingDirectory) {
  EXPECT_EQ(measure(scratch.path()), (Figures{0, 0}));
}

// A starting directory that cannot be measured gives 0 and 0 and one
// D_ERROR line naming it and the reason.
TEST_F(TreeTest, BadStartingDirectory) {
  struct Case {
    const char* name;
    const char* reason;
    priv_state priv;
  };
  make_file("plain_file", 10);
  make_dir("owner_locked_out", 0);
  make_file("owner_locked_out/inside", 10);
  give("owner_locked_out", kNobody, kNobody);
  for (const Case& c : {Case{"missing", "No such file or directory", PRIV_UNKNOWN},
                        Case{"plain_file", "Not a directory", PRIV_UNKNOWN},
                        Case{"owner_locked_out", "Permission denied", PRIV_FILE_OWNER}}) {
    SCOPED_TRACE(c.name);
    if (c.priv == PRIV_FILE_OWNER && !running_as_root()) continue;
    capture_log();
    EXPECT_EQ(measure(path(c.name), c.priv), (Figures{0, 0}));
    std::string lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find(path(c.name) + ": " + c.reason), std::string::npos) << lines;
  }
}

// As root, a job's tree is read as its owner for PRIV_USER and
// PRIV_FILE_OWNER only; what the owner cannot read is counted, not entered.
TEST_F(TreeTest, OwnerStatesReadAsTheOwner) {
  if (!running_as_root()) GTEST_SKIP() << "switching identity needs root";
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
  for (const Case& c : {Case{PRIV_FILE_OWNER, as_owner}, Case{PRIV_USER, as_owner},
                        Case{PRIV_ROOT, as_root}, Case{PRIV_UNKNOWN, as_root},
                        Case{PRIV_TARVOK, as_root}, Case{PRIV_USER_FINAL, as_root}}) {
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

// Directories that the reader may list but not search, or search but not
// list: counted with their own blocks; what cannot be stat'ed is counted
// without blocks.
TEST_F(TreeTest, UnreadableDirectoriesAreCountedNotEntered) {
  if (!running_as_root()) GTEST_SKIP() << "making directories unreadable to root needs another identity";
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
  EXPECT_NE(lines.find("did not enter directory " + job + "/locked: Permission denied"), std::string::npos) << lines;
  EXPECT_NE(lines.find("did not enter directory " + job + "/search_only: Permission denied"), std::string::npos);
  EXPECT_NE(lines.find("cannot stat " + job + "/list_only/f: Permission denied"), std::string::npos);
}

// Without a passwd entry the owner reads with the directory's group alone.
TEST_F(TreeTest, OwnerWithoutPasswdEntryHasTheDirectorysGroup) {
  if (!running_as_root()) GTEST_SKIP() << "switching identity needs root";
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

// The status line of the calling thread, as "Uid:" or "Gid:" or "Groups:" gives it.
std::string thread_status(const std::string& key) {
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return line;
  return "";
}

TEST(ThreadFsIdentity, SwitchesOnlyTheCallingThreadAndRestores) {
  if (!running_as_root()) GTEST_SKIP() << "switching identity needs root";
  const std::string uid_before = thread_status("Uid"), gid_before = thread_status("Gid");
  const std::string groups_before = thread_status("Groups");
  // A thread that exists before the switch and looks at itself during it
  // (a thread started during it would inherit the switched identity).
  std::promise<void> switched;
  std::string other_uid, other_groups;
  std::thread other([&, ready = switched.get_future()]() mutable {
    ready.wait();
    other_uid = thread_status("Uid");
    other_groups = thread_status("Groups");
  });
  try {
    ThreadFsIdentity identity(FsIdentity{kStranger, kStrangerGroup, {kStrangerGroup, kOtherGroup}});
    EXPECT_EQ(identity.error(), 0);
    EXPECT_EQ(thread_status("Uid"), "Uid:\t0\t0\t0\t54321");
    EXPECT_EQ(thread_status("Gid"), "Gid:\t0\t0\t0\t54322");
    EXPECT_EQ(thread_status("Groups"), "Groups:\t54322 54323 ");
    switched.set_value();
    other.join();
    EXPECT_EQ(other_uid, uid_before);
    EXPECT_EQ(other_groups, groups_before);
    throw std::runtime_error("leaving by exception");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(thread_status("Uid"), uid_before);
  EXPECT_EQ(thread_status("Gid"), gid_before);
  EXPECT_EQ(thread_status("Groups"), groups_before);
}

TEST(UserFsIdentity, PasswdEntryOrTheFallbackGroup) {
  FsIdentity stranger = user_fs_identity(kStranger, kStrangerGroup);
  EXPECT_EQ(stranger.gid, kStrangerGroup);
  EXPECT_EQ(stranger.groups, std::vector<gid_t>{kStrangerGroup});
  FsIdentity root = user_fs_identity(0, kStrangerGroup);
  EXPECT_EQ(root.gid, 0u);
  EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), 0u), root.groups.end());
}

// Makes `depth` nested directories "d" below `top`, without long paths.
void make_chain(const std::string& top, int depth) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << "level " << level << ": " << std::strerror(errno);
    int child = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(child, 0);
    fd = child;
  }
  ASSERT_EQ(mkdirat(fd, "last_leaf_dir", 0755), 0);
  close(fd);
}

// The walk of a chain far deeper than any descriptor limit, in a host
// process whose limit is 64 descriptors.
TEST_F(TreeTest, DeepChainUnderSmallDescriptorLimit) {
  constexpr int kDepth = 20000;
  make_chain(make_dir("chain"), kDepth);
  Figures expected = du_and_find(scratch.path());
  ASSERT_EQ(expected.count, kDepth + 2u);

  ProcessOptions options;
  options.max_open_files = 64;
  ProcessResult result = run_process({DISKWATCH_HOST_PATH, "-debug", scratch.path()}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "execute_size " + std::to_string(expected.total) + "\nfile_count " +
                            std::to_string(expected.count) + "\n");
  // Too deep for the scratch directory's own clean-up; rm copes.
  EXPECT_EQ(run_process({"/bin/rm", "-rf", path("chain")}).exit_status, 0);
}

// Mount points below the start, bind mounts of the same file system
// included, are counted but not entered. Run in a mount namespace of its
// own so that nothing outlives the test.
TEST_F(TreeTest, StaysOnTheStartingMount) {
  if (!running_as_root()) GTEST_SKIP() << "mounting needs root";
  ScratchDir outside;
  outside.write_file("elsewhere", std::string(50000, 'e'));
  make_dir("kept");
  make_file("kept/f", 20000);
  make_dir("bind_of_outside");
  make_dir("bind_of_kept");
  make_file("plain", 1000);

  std::string script = "mount --bind " + outside.path() + " " + path("bind_of_outside") + " && mount --bind " +
                       path("kept") + " " + path("bind_of_kept") + " && exec " + DISKWATCH_HOST_PATH + " " +
                       scratch.path();
  ProcessResult result =
      run_process({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
  if (result.exit_status != 0 && result.out.empty())
    GTEST_SKIP() << "cannot bind-mount in a private mount namespace here: " << result.err;

  // Without the mounts: both mount points count, with no blocks of their own.
  std::vector<std::string> unmounted = {"-not", "-name", "bind_of_*"};
  Figures expected = find_selected(scratch.path(), unmounted);
  expected.count += 2;
  EXPECT_EQ(result.out, "execute_size " + std::to_string(expected.total) + "\nfile_count " +
                            std::to_string(expected.count) + "\n");
}

}  // namespace
