// Tests of the count of removed files that a job's processes hold: child
// processes hold files open or mapped below a scratch directory (or beside
// it), the walk is told their IDs or a cgroup they were moved into, and the
// held figures must count exactly the files removed below the directory,
// each inode once, beside the tree's figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_holder.h"
#include "other_user.h"
#include "process.h"
#include "scratch_dir.h"
#include "tarvok/directory.h"
#include "tarvok/tarvok_priv.h"
#include "test_cgroup.h"
#include "walk_records.h"

namespace {

using testing_support::allocated_bytes;
using testing_support::cgroup_hierarchy;
using testing_support::FileHolder;
using testing_support::move_into;
using testing_support::ProcessResult;
using testing_support::ScratchDir;
using testing_support::TestCgroup;

// The owner that a job directory is given to, as root: no passwd entry.
constexpr uid_t kJobOwner = 54321;

bool running_as_root() { return geteuid() == 0; }

// One walk of a Directory told `job`, with its figures and outcome.
struct Measured {
  filesize_t total = 0;
  size_t count = 0;
  WalkOutcome outcome;
  size_t most_stated_in_a_call = 0;  // measure_in_slices: job_files_stated
};

Measured measure(const std::string& dir, const JobProcesses& job, priv_state priv = PRIV_UNKNOWN) {
  Directory directory(dir.c_str(), priv);
  directory.SetJobProcesses(job);
  Measured measured;
  measured.total = directory.GetDirectorySize(&measured.count, false, &measured.outcome);
  return measured;
}

// Walks in slices of no time (each call reads once) until the walk ends,
// calling `between` after the first call; the last call's figures.
Measured measure_in_slices(
    const std::string& dir, const JobProcesses& job, const std::function<void()>& between = [] {}) {
  SlicedWalk walk(std::chrono::nanoseconds::zero());
  Directory directory(dir.c_str(), PRIV_UNKNOWN);
  directory.SetSlicedWalk(&walk);
  directory.SetJobProcesses(job);
  Measured measured;
  for (int call = 0; call < 1000; ++call) {
    measured.total = directory.GetDirectorySize(&measured.count, false, &measured.outcome);
    measured.most_stated_in_a_call =
        std::max(measured.most_stated_in_a_call, measured.outcome.cost.job_files_stated);
    if (call == 0) between();
    if (!measured.outcome.walk_unfinished) break;
  }
  return measured;
}

// Setups for a holding child: each returns 0, or -1 when it could not.

// Holds `path` open for reading (twice, with `twice`).
std::function<long long()> hold_open(const std::string& path, bool twice = false) {
  return [path, twice]() -> long long {
    if (open(path.c_str(), O_RDONLY | O_CLOEXEC) < 0) return -1;
    return twice && open(path.c_str(), O_RDONLY | O_CLOEXEC) < 0 ? -1 : 0;
  };
}

// Maps `path` whole, shared, and closes it: only the mapping holds it then.
// With `keep_open`, the descriptor stays open too.
std::function<long long()> hold_mapped(const std::string& path, bool keep_open = false) {
  return [path, keep_open]() -> long long {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 ||
        mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED)
      return -1;
    if (!keep_open) close(fd);
    return 0;
  };
}

// Makes a file of `bytes` without a name in `dir` (O_TMPFILE), holds it and
// returns the bytes it takes.
std::function<long long()> hold_tmpfile(const std::string& dir, size_t bytes) {
  return [dir, bytes]() -> long long {
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const std::string data(bytes, 't');
    struct stat st;
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        fsync(fd) != 0 || fstat(fd, &st) != 0)
      return -1;
    return static_cast<long long>(st.st_blocks) * testing_support::kStatBlockBytes;
  };
}

// Makes `path` with `bytes`, holds it open, removes it and returns the bytes
// it takes.
std::function<long long()> hold_made_and_removed(const std::string& path, size_t bytes) {
  return [path, bytes]() -> long long {
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    const std::string data(bytes, 'r');
    struct stat st;
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        fsync(fd) != 0 || fstat(fd, &st) != 0 || unlink(path.c_str()) != 0)
      return -1;
    return static_cast<long long>(st.st_blocks) * testing_support::kStatBlockBytes;
  };
}

// A job directory, "job" in a scratch folder, the files its tests make and
// the processes that hold them.
class HeldFilesTest : public testing::Test {
 public:
  void SetUp() override { ASSERT_EQ(mkdir(job.c_str(), 0755), 0) << std::strerror(errno); }

  // A file of `bytes` at `name` in the scratch folder; the bytes it takes.
  long long make_file(const std::string& name, size_t bytes) {
    return allocated_bytes(scratch.write_file(name, std::string(bytes, 'x')));
  }
  void make_dir(const std::string& name) {
    ASSERT_EQ(mkdir((scratch / name).c_str(), 0755), 0) << name << ": " << std::strerror(errno);
  }
  void remove(const std::string& name) {
    ASSERT_EQ(unlink((scratch / name).c_str()), 0) << name << ": " << std::strerror(errno);
  }
  FileHolder& hold(const std::function<long long()>& setup) {
    holders.push_back(std::make_unique<FileHolder>(setup));
    return *holders.back();
  }
  JobProcesses held_by_all() const {
    JobProcesses job_processes;
    for (const auto& holder : holders) job_processes.pids.push_back(holder->pid());
    return job_processes;
  }
  // Expects the held figures `files` and `bytes`, counted whole, and the
  // tree's figures as a walk told no processes gives them.
  void expect_held(const Measured& measured, size_t files, long long bytes) {
    const Measured tree_alone = measure(job, JobProcesses{});
    EXPECT_EQ(measured.total, tree_alone.total);
    EXPECT_EQ(measured.count, tree_alone.count);
    EXPECT_EQ(measured.outcome.status, WALK_COMPLETE);
    EXPECT_EQ(measured.outcome.held_status, HELD_COMPLETE) << measured.outcome.held_reason;
    EXPECT_EQ(measured.outcome.held_unlinked_files, files);
    EXPECT_EQ(measured.outcome.held_unlinked_bytes, bytes);
    EXPECT_EQ(measured.outcome.held_not_read, 0u);
    EXPECT_FALSE(measured.outcome.held_budget_spent);
  }

  ScratchDir scratch;
  const std::string job = scratch / "job";
  std::vector<std::unique_ptr<FileHolder>> holders;
};

// Which removed files count: each case makes files, has children hold them
// and removes some, and says what the held figures must be.
struct HeldCase {
  const char* label;
  std::function<void(HeldFilesTest&, size_t& files, long long& bytes)> arrange;
};

void PrintTo(const HeldCase& held_case, std::ostream* os) { *os << held_case.label; }

class WhichFilesCount : public HeldFilesTest, public testing::WithParamInterface<HeldCase> {};

// A case of a removed file held in `dir`, beside the job directory: not
// counted.
std::function<void(HeldFilesTest&, size_t&, long long&)> removed_beside_the_job(const char* dir) {
  return [dir](HeldFilesTest& t, size_t&, long long&) {
    const std::string file = std::string(dir) + "/file";
    t.make_dir(dir);
    t.make_file(file, 100000);
    t.hold(hold_open(t.scratch / file));
    t.remove(file);
  };
}

const HeldCase kHeldCases[] = {
    {"RemovedFileOnADescriptor",
     [](HeldFilesTest& t, size_t& files, long long& bytes) {
       bytes = t.make_file("job/big", 1024 * 1024);
       t.hold(hold_open(t.scratch / "job/big"));
       t.remove("job/big");
       files = 1;
       EXPECT_GE(bytes, 1024 * 1024);
     }},
    {"RemovedFileOnTwoDescriptorsDeeperDown",
     [](HeldFilesTest& t, size_t& files, long long& bytes) {
       t.make_dir("job/sub");
       bytes = t.make_file("job/sub/file", 70000);
       t.hold(hold_open(t.scratch / "job/sub/file", true));
       t.remove("job/sub/file");
       files = 1;
     }},
    {"OneRemovedFileHeldByTwoProcesses",
     [](HeldFilesTest& t, size_t& files, long long& bytes) {
       bytes = t.make_file("job/shared", 300000);
       t.hold(hold_open(t.scratch / "job/shared"));
       t.hold(hold_open(t.scratch / "job/shared"));
       t.remove("job/shared");
       files = 1;
     }},
    {"TwoRemovedFilesOfTwoProcesses",
     [](HeldFilesTest& t, size_t& files, long long& bytes) {
       bytes = t.make_file("job/one", 50000) + t.make_file("job/two", 9000);
       t.hold(hold_open(t.scratch / "job/one"));
       t.hold(hold_open(t.scratch / "job/two"));
       t.remove("job/one");
       t.remove("job/two");
       files = 2;
     }},
    {"FileMadeWithoutANameInTheDirectory",
     [](HeldFilesTest& t, size_t& files, long long& bytes) {
       bytes = t.hold(hold_tmpfile(t.job, 200000)).reported();
       files = 1;
       EXPECT_GE(bytes, 200000);
     }},
    {"RemovedFileOutsideTheDirectoryOnItsFileSystem", removed_beside_the_job("outside")},
    // Found through maps, which a host of any user reads: not even examined.
    {"RemovedFileMappedOutsideTheDirectory",
     [](HeldFilesTest& t, size_t&, long long&) {
       t.make_file("outside_mapped", 100000);
       t.hold(hold_mapped(t.scratch / "outside_mapped"));
       t.remove("outside_mapped");
     }},
    {"RemovedFileInADirectoryWhoseNameBeginsWithTheDirectorys", removed_beside_the_job("jobs")},
    {"FileStillNamedInTheDirectory",
     [](HeldFilesTest& t, size_t&, long long&) {
       t.make_file("job/named", 100000);
       t.hold(hold_open(t.scratch / "job/named"));
     }},
    {"FileRemovedWithAnotherNameLeft",
     [](HeldFilesTest& t, size_t&, long long&) {
       t.make_file("job/first", 100000);
       ASSERT_EQ(link((t.scratch / "job/first").c_str(), (t.scratch / "job/second").c_str()), 0);
       t.hold(hold_open(t.scratch / "job/first"));
       t.remove("job/first");
     }},
};

TEST_P(WhichFilesCount, HeldFiguresCountEachRemovedInodeBelowTheDirectoryOnce) {
  size_t files = 0;
  long long bytes = 0;
  GetParam().arrange(*this, files, bytes);
  expect_held(measure(job, held_by_all()), files, bytes);
}

INSTANTIATE_TEST_SUITE_P(HeldFiles, WhichFilesCount, testing::ValuesIn(kHeldCases),
                         [](const testing::TestParamInfo<HeldCase>& info) {
                           return std::string(info.param.label);
                         });

// A removed file that only a mapping holds is examined through
// /proc/PID/map_files, which needs CAP_SYS_ADMIN: root counts every one
// (once, also one the same process holds both mapped and open); a host
// without it gets a lower bound that says why, and still counts the file it
// could see on a descriptor. As root, both hosts are tried: root, then
// nobody in a child, on a holder that is nobody's.
TEST_F(HeldFilesTest, RemovedMappedFileCountsAsRootAndIsALowerBoundOtherwise) {
  const long long mapped = make_file("job/mapped", 400000);
  const long long mapped_too = make_file("job/mapped_too", 8000);
  const long long both = make_file("job/both", 120000);
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  const bool as_root = running_as_root();
  FileHolder& holder = hold([this, as_root] {
    if (hold_mapped(scratch / "job/mapped")() < 0 ||
        hold_mapped(scratch / "job/mapped_too")() < 0 ||
        hold_mapped(scratch / "job/both", true)() < 0)
      return -1LL;
    if (as_root && (!testing_support::become_nobody() || prctl(PR_SET_DUMPABLE, 1) != 0))
      return -1LL;
    return 0LL;
  });
  for (const char* name : {"job/mapped", "job/mapped_too", "job/both"}) remove(name);
  if (as_root) expect_held(measure(job, held_by_all()), 3, mapped + mapped_too + both);
  const ProcessResult without_the_capability = testing_support::run_in_child([&] {
    if (as_root && !testing_support::become_nobody()) return 125;
    const WalkOutcome outcome = measure(job, held_by_all()).outcome;
    std::printf("%d %zu %lld %zu\n%s\n", outcome.held_status, outcome.held_unlinked_files,
                static_cast<long long>(outcome.held_unlinked_bytes), outcome.held_not_read,
                outcome.held_reason.c_str());
    return 0;
  });
  ASSERT_EQ(without_the_capability.exit_status, 0) << without_the_capability.err;
  const std::string figures = std::to_string(HELD_LOWER_BOUND) + " 1 " + std::to_string(both) +
                              " 1\n/proc/" + std::to_string(holder.pid()) + "/map_files/";
  EXPECT_TRUE(without_the_capability.out.starts_with(figures)) << without_the_capability.out;
  EXPECT_TRUE(without_the_capability.out.ends_with(": Operation not permitted\n"))
      << without_the_capability.out;
}

// A process listed twice (given twice, or given by ID and in the cgroup)
// is read once.
TEST_F(HeldFilesTest, ProcessListedTwiceIsReadOnce) {
  const long long bytes = make_file("job/file", 30000);
  const pid_t pid = hold(hold_open(scratch / "job/file")).pid();
  remove("job/file");
  const Measured once = measure(job, JobProcesses{"", {pid}});
  const Measured twice = measure(job, JobProcesses{"", {pid, pid}});
  expect_held(twice, 1, bytes);
  EXPECT_EQ(twice.outcome.held_processes_read, 1u);
  EXPECT_EQ(twice.outcome.cost.job_files_stated, once.outcome.cost.job_files_stated);
}

// A process given by ID that has exited, reaped or not, is left out and
// makes nothing a lower bound; so is one that exits between two slices of
// the count, after the first slice read the other one.
TEST_F(HeldFilesTest, ProcessThatExitsIsLeftOutWithoutALowerBound) {
  int round = 0;
  for (const bool reaped : {true, false}) {
    for (const bool during_the_count : {false, true}) {
      SCOPED_TRACE(std::string(reaped ? "reaped" : "a zombie") +
                   (during_the_count ? ", ending between two slices" : ", ended before"));
      const std::string kept = "job/kept" + std::to_string(round);
      const std::string lost = "job/lost" + std::to_string(round++);
      const long long kept_bytes = make_file(kept, 60000);
      make_file(lost, 60000);
      FileHolder living(hold_open(scratch / kept));
      FileHolder exiting(hold_open(scratch / lost));
      remove(kept);
      remove(lost);
      const JobProcesses job_processes{"", {living.pid(), exiting.pid()}};
      auto end_exiting = [&] {
        if (reaped)
          exiting.reap();
        else
          exiting.kill_only();
      };
      if (!during_the_count) end_exiting();
      const Measured measured = during_the_count
                                    ? measure_in_slices(job, job_processes, end_exiting)
                                    : measure(job, job_processes);
      expect_held(measured, 1, kept_bytes);
      EXPECT_EQ(measured.outcome.held_processes_read, 1u);
    }
  }
}

// A cgroup directory that does not exist or is not a cgroup's makes the
// count fail, naming it; the tree's figures are its walk's all the same.
TEST_F(HeldFilesTest, CgroupDirectoryThatIsNoneFailsTheCountNamingIt) {
  make_file("job/file", 5000);
  const std::string plain = scratch.write_file("plain", "p");
  struct Case {
    std::string cgroup;
    int error;
    std::string reason;
  };
  for (const Case& c : {Case{scratch / "missing", ENOENT, "No such file or directory"},
                        Case{scratch.path(), ENOTDIR, "not a cgroup directory"},
                        Case{plain, ENOTDIR, "Not a directory"}}) {
    SCOPED_TRACE(c.cgroup);
    const Measured measured = measure(job, JobProcesses{c.cgroup, {getpid()}});
    EXPECT_EQ(measured.outcome.held_status, HELD_FAILED);
    EXPECT_EQ(measured.outcome.held_error, c.error);
    EXPECT_EQ(measured.outcome.held_reason, c.cgroup + ": " + c.reason);
    EXPECT_EQ(measured.outcome.held_unlinked_files, 0u);
    EXPECT_EQ(measured.outcome.status, WALK_COMPLETE);
    EXPECT_EQ(measured.count, 1u);
    EXPECT_EQ(measured.total, allocated_bytes(scratch / "job/file"));
  }
}

// A process that the host may not read makes the held figures a lower
// bound, with the reason; the processes it may read are counted. As root,
// the walk runs as nobody in a child, the holder it may read is nobody's and
// the one it may not is root's; otherwise the one it may not is process 1.
TEST_F(HeldFilesTest, ProcessTheHostMayNotReadMakesALowerBoundWithTheReason) {
  const long long bytes = make_file("job/own", 40000);
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  const bool as_root = running_as_root();
  FileHolder own([this, as_root] {
    if (hold_open(scratch / "job/own")() < 0) return -1LL;
    // A process whose ids changed may be read by root alone until it says
    // otherwise.
    if (as_root && (!testing_support::become_nobody() || prctl(PR_SET_DUMPABLE, 1) != 0))
      return -1LL;
    return 0LL;
  });
  remove("job/own");
  std::optional<FileHolder> roots;
  pid_t stranger = 1;
  if (as_root) {
    stranger = roots.emplace([] { return 0LL; }).pid();
  } else {
    struct stat init;
    ASSERT_EQ(stat("/proc/1", &init), 0);
    if (init.st_uid == geteuid()) GTEST_SKIP() << "process 1 is this user's own: none shuts it out";
  }
  const JobProcesses job_processes{"", {own.pid(), stranger}};
  const ProcessResult result = testing_support::run_in_child([&] {
    if (as_root && !testing_support::become_nobody()) return 125;
    const WalkOutcome outcome = measure(job, job_processes).outcome;
    std::printf("%d %zu %lld %zu %s\n", outcome.held_status, outcome.held_unlinked_files,
                static_cast<long long>(outcome.held_unlinked_bytes), outcome.held_not_read,
                outcome.held_reason.c_str());
    return 0;
  });
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, std::to_string(HELD_LOWER_BOUND) + " 1 " + std::to_string(bytes) +
                            " 1 /proc/" + std::to_string(stranger) + "/fd: Permission denied\n");
}

// The job's processes are read as the host, never as the tree's owner that
// PRIV_USER reads the tree as: the owner may not read a process of root's.
TEST_F(HeldFilesTest, ProcessesAreReadAsTheHostNotAsTheOwner) {
  if (!running_as_root()) GTEST_SKIP() << "reading the tree as its owner needs root";
  const long long bytes = make_file("job/file", 30000);
  ASSERT_EQ(chown(job.c_str(), kJobOwner, kJobOwner), 0);
  hold(hold_open(scratch / "job/file"));
  remove("job/file");
  expect_held(measure(job, held_by_all(), PRIV_USER), 1, bytes);
}

// Out of time: a walk whose budget is spent before the count has read a
// process counts nothing held and says so; the tree gets no time either.
TEST_F(HeldFilesTest, SpentBudgetLeavesTheHeldFiguresALowerBound) {
  make_file("job/file", 30000);
  hold(hold_open(scratch / "job/file"));
  remove("job/file");
  Directory directory(job.c_str(), PRIV_UNKNOWN);
  directory.SetJobProcesses(held_by_all());
  directory.SetTimeBudget(std::chrono::nanoseconds::zero());
  WalkOutcome outcome;
  size_t count = 0;
  EXPECT_EQ(directory.GetDirectorySize(&count, false, &outcome), 0);
  EXPECT_TRUE(outcome.budget_spent);
  EXPECT_EQ(outcome.held_status, HELD_LOWER_BOUND);
  EXPECT_TRUE(outcome.held_budget_spent);
  EXPECT_EQ(outcome.held_unlinked_files, 0u);
  EXPECT_EQ(outcome.held_not_read, 0u);
}

// A walk in slices counts the held files first, a read at a time, then
// walks the tree: until it has ended, each call says the walk is unfinished
// and gives what it has counted; once ended, the held figures are the same
// as a whole walk's, with the tree's.
TEST_F(HeldFilesTest, WalkInSlicesCountsTheHeldFilesAReadAtATime) {
  make_file("job/tree_file", 8000);
  const long long bytes = make_file("job/held", 90000);
  hold(hold_open(scratch / "job/held"));
  hold(hold_open(scratch / "job/held"));
  remove("job/held");
  const Measured whole = measure(job, held_by_all());
  SlicedWalk walk(std::chrono::nanoseconds::zero());
  Directory directory(job.c_str(), PRIV_UNKNOWN);
  directory.SetSlicedWalk(&walk);
  directory.SetJobProcesses(held_by_all());
  WalkOutcome outcome;
  size_t count = 0;
  size_t calls = 0;
  do {
    directory.GetDirectorySize(&count, false, &outcome);
    // The first slice read the first holder's descriptors: what it counted
    // so far, said to be short of the whole.
    if (++calls == 1) {
      EXPECT_TRUE(outcome.walk_unfinished);
      EXPECT_EQ(outcome.held_status, HELD_LOWER_BOUND);
      EXPECT_TRUE(outcome.held_budget_spent);
      EXPECT_EQ(outcome.held_unlinked_files, 1u);
      EXPECT_EQ(outcome.held_unlinked_bytes, bytes);
    }
  } while (outcome.walk_unfinished && calls < 100);
  // Two processes, each a read of its descriptors and one of its mappings;
  // then the tree's one directory.
  EXPECT_GE(calls, 5u);
  EXPECT_EQ(outcome.span.slices, calls);
  expect_held(Measured{whole.total, whole.count, outcome}, 1, bytes);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(outcome.held_processes_read, 2u);
}

// A walk told no processes, or an empty set of them, counts nothing held
// and says so, also when a process of its own holds a removed file there.
TEST_F(HeldFilesTest, WalkToldNoProcessesCountsNothingHeld) {
  make_file("job/removed", 30000);
  hold(hold_open(scratch / "job/removed"));
  remove("job/removed");
  for (const bool told_empty : {false, true}) {
    SCOPED_TRACE(told_empty ? "told an empty set" : "told nothing");
    Directory directory(job.c_str(), PRIV_UNKNOWN);
    if (told_empty) directory.SetJobProcesses(JobProcesses{});
    WalkOutcome outcome;
    directory.GetDirectorySize(nullptr, false, &outcome);
    EXPECT_EQ(outcome.held_status, HELD_NOT_COUNTED);
    EXPECT_EQ(outcome.held_unlinked_files, 0u);
    EXPECT_EQ(outcome.held_unlinked_bytes, 0);
    EXPECT_EQ(outcome.held_processes_read, 0u);
    EXPECT_EQ(outcome.held_error, 0);
    EXPECT_EQ(outcome.cost.job_files_stated, 0u);
  }
}

// A process whose descriptors and mappings take many reads to list is read
// a slice at a time, each going on where the last stopped, to its end: 3000
// descriptors and 3000 mappings (of alternating protection, so that none
// merge), beside a removed file held on a descriptor. A slice stops within a
// few dozen descriptors, even in the middle of a read of them.
TEST_F(HeldFilesTest, WalkInSlicesGoesOnThroughLongListsOfDescriptorsAndMappings) {
  constexpr int kMany = 3000;
  const long long bytes = make_file("job/held", 20000);
  const std::string held = scratch / "job/held";
  hold([held]() -> long long {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < kMany + 64) return -1;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || hold_open(held)() < 0) return -1;
    const long page = sysconf(_SC_PAGESIZE);
    for (int i = 0; i < kMany; ++i) {
      if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) return -1;
      if (mmap(nullptr, static_cast<size_t>(page), i % 2 ? PROT_READ : PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
        return -1;
    }
    return 0;
  });
  remove("job/held");
  const Measured measured = measure_in_slices(job, held_by_all());
  EXPECT_FALSE(measured.outcome.walk_unfinished) << "the walk did not end in 1000 calls";
  expect_held(measured, 1, bytes);
  EXPECT_GT(measured.outcome.span.slices, 4u);
  EXPECT_LE(measured.most_stated_in_a_call, tarvok_walk::kStepsPerLook);
}

// Told a cgroup directory, the count reads every process in it and in the
// cgroups below it, and no other: on cgroup v2 and on a v1 hierarchy, with
// child processes moved into cgroups the test makes.
TEST_F(HeldFilesTest, CgroupGivesItsProcessesAndThoseOfTheCgroupsBelow) {
  if (!running_as_root()) GTEST_SKIP() << "making a cgroup and moving a process into it needs root";
  for (const char* type : {"cgroup2", "cgroup"}) {
    SCOPED_TRACE(type);
    const std::string hierarchy = cgroup_hierarchy(type);
    if (hierarchy.empty()) {
      ADD_FAILURE() << "no " << type << " hierarchy is mounted";
      continue;
    }
    const std::string name = std::string(type) + "_";
    const long long top = make_file("job/" + name + "top", 20000);
    const long long inner = make_file("job/" + name + "inner", 30000);
    make_file("job/" + name + "outside", 40000);
    TestCgroup cgroup(hierarchy);
    ASSERT_FALSE(cgroup.unusable()) << *cgroup.unusable();
    {
      FileHolder in_top(hold_open(scratch / ("job/" + name + "top")));
      FileHolder in_inner(hold_open(scratch / ("job/" + name + "inner")));
      FileHolder not_in(hold_open(scratch / ("job/" + name + "outside")));
      move_into(cgroup.path(), in_top.pid());
      move_into(cgroup.inner(), in_inner.pid());
      for (const char* held : {"top", "inner", "outside"}) remove("job/" + name + held);
      const Measured measured = measure(job, JobProcesses{cgroup.path(), {}});
      expect_held(measured, 2, top + inner);
      EXPECT_EQ(measured.outcome.held_processes_read, 2u);
    }
  }
}

// Starts a holder of `setup` that takes the process ID `pid`, free now, by
// setting the ID the kernel gave last just below it; nothing when other
// processes took it first each time.
std::unique_ptr<FileHolder> holder_with_pid(pid_t pid, const std::function<long long()>& setup) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
    last_pid << pid - 1 << std::endl;
    if (!last_pid.good()) return nullptr;
    auto holder = std::make_unique<FileHolder>(setup);
    if (holder->pid() == pid) return holder;
  }
  return nullptr;
}

// A process ID that another process took between the listing and the
// reading is not counted for the job: the job's process (listed in its
// cgroup, or given by ID and met in the first slice) ends after the first
// slice, and a process that holds a removed file below the directory takes
// its ID before the next.
TEST_F(HeldFilesTest, ProcessIdTakenByAnotherProcessIsNotCounted) {
  if (!running_as_root())
    GTEST_SKIP() << "giving a new process a chosen ID (ns_last_pid) and making a cgroup need root";
  const std::string hierarchy = cgroup_hierarchy("cgroup2");
  ASSERT_FALSE(hierarchy.empty()) << "no cgroup2 hierarchy is mounted";
  for (const bool by_cgroup : {true, false}) {
    SCOPED_TRACE(by_cgroup ? "listed in a cgroup" : "given by ID");
    TestCgroup cgroup(hierarchy);
    ASSERT_FALSE(cgroup.unusable()) << *cgroup.unusable();
    std::unique_ptr<FileHolder> taker;
    {
      FileHolder listed([] { return 0LL; });
      const pid_t pid = listed.pid();
      if (by_cgroup) move_into(cgroup.path(), pid);
      const JobProcesses job_processes{by_cgroup ? cgroup.path() : "",
                                       by_cgroup ? std::vector<pid_t>{} : std::vector<pid_t>{pid}};
      const std::string taker_file = job + "/taker_" + std::to_string(by_cgroup);
      const Measured measured = measure_in_slices(job, job_processes, [&] {
        listed.reap();
        // Start times are in clock ticks: the taker starts two ticks later,
        // as a process that takes an ID only once the IDs have wrapped does.
        usleep(static_cast<useconds_t>(2'000'000 / sysconf(_SC_CLK_TCK)));
        taker = holder_with_pid(pid, hold_made_and_removed(taker_file, 50000));
      });
      if (!taker) GTEST_SKIP() << "other processes took process ID " << pid << " first, each time";
      EXPECT_EQ(measured.outcome.held_status, HELD_COMPLETE) << measured.outcome.held_reason;
      EXPECT_EQ(measured.outcome.held_unlinked_files, 0u);
      // The same walk anew counts the taker: given by ID, it is taken as the
      // job's.
      if (!by_cgroup) {
        EXPECT_EQ(measure(job, job_processes).outcome.held_unlinked_files, 1u);
      }
    }
  }
}

}  // namespace
