// Concurrent measurements in one host process: threads measuring, as root
// under PRIV_USER, trees of different owners at the same time, and threads
// whose walks end in different ways. Built to be run under ThreadSanitizer
// too (the tsan preset).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "required_tool.h"
#include "scratch_dir.h"
#include "tarvok/directory.h"
#include "tarvok/tarvok_priv.h"
#include "walk_harness.h"
#include "walker_oracles.h"

namespace {

using testing_support::ScratchDir;
using namespace walker_testing;

// The first of the owners' uids (each also its own gid); none has a passwd entry.
constexpr uid_t kFirstOwner = 54400;

// The identity of the calling thread (or of the process) as the kernel
// reports it: user and group ids, groups and effective capabilities.
std::string identity_of(std::string (*status)(const std::string&)) {
  std::string all;
  for (const char* key : {"Uid", "Gid", "Groups", "CapEff"}) all += status(key) + "\n";
  return all;
}

// A job directory owned by `owner`: parts that only the owner may read,
// a part readable through the directory's group, and a part that only root
// may read. File sizes differ from job to job.
void make_job(const std::string& job, uid_t owner, int serial) {
  struct Entry {
    const char* name;  // below the job; a trailing '/' makes a directory
    size_t bytes;      // for a file
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  const gid_t group = owner;
  for (const Entry& e :
       {Entry{"/", 0, owner, group, 0700},
        Entry{"/notes", 1500u * (serial + 1), owner, group, 0600},
        Entry{"/private/", 0, owner, group, 0700},
        Entry{"/private/data", 20000u + 1000u * serial, owner, group, 0600},
        Entry{"/private/deeper/", 0, owner, group, 0700},
        Entry{"/private/deeper/more", 5000, owner, group, 0600},
        Entry{"/group_shared/", 0, 0, group, 0750}, Entry{"/group_shared/f", 3000, 0, 0, 0644},
        Entry{"/root_only/", 0, 0, 0, 0700}, Entry{"/root_only/secret", 50000, 0, 0, 0600}}) {
    std::string path = job + e.name;
    if (path.back() == '/') {
      path.pop_back();
      ASSERT_EQ(mkdir(path.c_str(), e.mode), 0) << path << ": " << std::strerror(errno);
    } else {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, e.mode);
      ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
      std::string contents(e.bytes, 'j');
      ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
      close(fd);
    }
    ASSERT_EQ(chown(path.c_str(), e.uid, e.gid), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), e.mode), 0) << path << ": " << std::strerror(errno);
  }
}

// What one measuring thread saw.
struct ThreadReport {
  std::vector<Figures> wrong;   // every result that was not the owner's view
  std::string identity_before;  // the thread's identity before its first walk
  std::string identity_after;   // and after its last
};

// Eight threads, each measuring the tree of a different owner fifty times,
// all at once. Every result must be exactly what that owner sees (a thread
// reading with another's identity, or with root's, sees something else),
// and no thread nor the process may keep another identity or other
// capabilities afterwards.
TEST(DirectoryThreads, EachMeasurementSeesItsOwnersView) {
  if (!running_as_root()) GTEST_SKIP() << "reading as the owner needs root";
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  TARVOK_REQUIRE_TOOL("setpriv", "util-linux");
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  ScratchDir scratch;
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);  // the owners' find must reach their jobs
  std::vector<std::string> jobs;
  std::vector<Figures> owners_view;
  for (int i = 0; i < kThreads; ++i) {
    jobs.push_back(scratch / ("job" + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(make_job(jobs[i], kFirstOwner + i, i));
    owners_view.push_back(find_as(kFirstOwner + i, kFirstOwner + i, jobs[i]));
    ASSERT_EQ(owners_view[i].count, 8u) << "the owner sees all but root_only's contents";
    ASSERT_NE(owners_view[i], du_and_find(jobs[i])) << "root would see the same";
  }
  const std::string process_before = identity_of(process_status);

  std::vector<ThreadReport> reports(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ThreadReport& report = reports[i];
      report.identity_before = identity_of(thread_status);
      for (int round = 0; round < kRounds; ++round) {
        Figures figures = measure(jobs[i], PRIV_USER);
        if (figures != owners_view[i]) report.wrong.push_back(figures);
      }
      report.identity_after = identity_of(thread_status);
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(reports[i].wrong.size(), 0u)
        << "expected " << owners_view[i] << ", first wrong " << reports[i].wrong.front();
    EXPECT_EQ(reports[i].identity_after, reports[i].identity_before);
  }
  EXPECT_EQ(identity_of(process_status), process_before);
}

// Threads measuring at once trees whose walks end in different ways:
// complete, a lower bound (a mode-000 directory that the reader may not
// open), failed (a start that is missing, or not a directory). Every call
// must report the outcome of its own walk, whatever the other threads'
// walks end in or log meanwhile.
TEST(DirectoryThreads, EachWalkHasItsOwnOutcome) {
  TARVOK_REQUIRE_TOOL("find", "findutils");
  constexpr int kThreadsPerStart = 2;
  constexpr int kRounds = 100;
  ScratchDir scratch;
  for (const std::string entry :
       {"whole/", "whole/file", "whole/sub/", "whole/sub/file", "partial/", "partial/file",
        "partial/closed/", "partial/closed/file"}) {
    if (entry.back() == '/')
      ASSERT_EQ(mkdir((scratch / entry).c_str(), 0755), 0) << entry << ": " << std::strerror(errno);
    else
      scratch.write_file(entry, std::string(2000 * entry.size(), 'o'));
    give_to_priv_user(scratch / entry);
  }
  ASSERT_EQ(chmod((scratch / "partial/closed").c_str(), 0), 0);
  struct Start {
    std::string path;
    WalkStatus status;
    int error;
    size_t directories_not_entered;
    Figures figures;
  };
  const std::vector<Start> starts = {
      {scratch / "whole", WALK_COMPLETE, 0, 0, find_selected(scratch / "whole", {})},
      {scratch / "partial", WALK_LOWER_BOUND, 0, 1,
       find_selected(scratch / "partial", not_entering(scratch / "partial/closed"))},
      {scratch / "missing", WALK_FAILED, ENOENT, 0, {0, 0}},
      {scratch / "whole/file", WALK_FAILED, ENOTDIR, 0, {0, 0}}};

  std::vector<std::string> first_wrong(starts.size() * kThreadsPerStart);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < first_wrong.size(); ++i) {
    threads.emplace_back([&, i] {
      const Start& start = starts[i % starts.size()];
      for (int round = 0; round < kRounds && first_wrong[i].empty(); ++round) {
        WalkOutcome outcome;
        Figures figures = measure(start.path, PRIV_USER, outcome);
        if (figures != start.figures || outcome.status != start.status ||
            outcome.error != start.error ||
            outcome.directories_not_entered != start.directories_not_entered)
          first_wrong[i] = testing::PrintToString(figures) + ", status " +
                           std::to_string(outcome.status) + ", error " +
                           std::to_string(outcome.error) + ", not entered " +
                           std::to_string(outcome.directories_not_entered);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < first_wrong.size(); ++i)
    EXPECT_EQ(first_wrong[i], "") << starts[i % starts.size()].path;
}

// The last outcome, read after a walk through the form that has no room
// for one, is the calling thread's: a failed walk on one thread stays failed
// for it while another thread's walk completes in between.
TEST(DirectoryThreads, LastWalkOutcomeIsTheCallingThreads) {
  ScratchDir scratch;
  ASSERT_EQ(mkdir((scratch / "whole").c_str(), 0755), 0) << std::strerror(errno);
  std::latch failed_walk_done(1);
  std::latch complete_walk_done(1);
  WalkOutcome failed_thread_reads;
  std::thread failing([&] {
    measure(scratch / "missing");
    failed_walk_done.count_down();
    complete_walk_done.wait();
    failed_thread_reads = Directory::LastWalkOutcome();
  });
  failed_walk_done.wait();
  measure(scratch / "whole");
  complete_walk_done.count_down();
  failing.join();
  EXPECT_EQ(failed_thread_reads.status, WALK_FAILED);
  EXPECT_EQ(failed_thread_reads.error, ENOENT);
  EXPECT_EQ(Directory::LastWalkOutcome().status, WALK_COMPLETE);
}

}  // namespace
