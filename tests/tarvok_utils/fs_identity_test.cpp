// Tests of the per-thread identity switch that the walker reads with: what
// the kernel reports for the calling thread, and for the other threads,
// while the switch holds and after it.
#include "fs_identity.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory_walk_observer.h"
#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "tarvok/tarvok_debug.h"
#include "tarvok/tarvok_priv.h"
#include "tarvok_debug_testing.h"
#include "walk_harness.h"
#include "walker_oracles.h"

namespace {

using testing_support::environment_with;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::ScratchDir;
using namespace walker_testing;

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

// Takes `capabilities` out of the calling thread's effective set, and out of
// its permitted set too (for good) when `for_good`.
bool drop_effective_capabilities(const std::vector<int>& capabilities, bool for_good = false) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int capability : capabilities) {
    data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
    if (for_good) data[CAP_TO_INDEX(capability)].permitted &= ~CAP_TO_MASK(capability);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// A root thread that has dropped the capabilities to override file
// permissions from its effective set keeps them dropped, however it leaves
// the switch: the kernel raises every permitted file-system capability when
// the fsuid comes back to 0.
TEST(ThreadFsIdentity, GivesBackTheThreadsOwnEffectiveCapabilities) {
  if (!running_as_root()) GTEST_SKIP() << "switching identity needs root";
  ScratchDir job;
  ASSERT_EQ(chown(job.path().c_str(), kNobody, kNobody), 0);
  const FsIdentity stranger{kStranger, kStrangerGroup, {kStrangerGroup}};
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  for (const Case& c :
       {Case{"switch and restore", [&] { EXPECT_EQ(ThreadFsIdentity(stranger).error(), 0); }},
        Case{"switch left by an exception",
             [&] {
               try {
                 ThreadFsIdentity identity(stranger);
                 throw std::runtime_error("leaving by exception");
               } catch (const std::runtime_error&) {
               }
             }},
        Case{"PRIV_USER measurement", [&] { measure(job.path(), PRIV_USER); }}}) {
    SCOPED_TRACE(c.name);
    std::string before, after;
    // On a thread of its own, so that the test's thread keeps its capabilities.
    std::thread([&] {
      if (!drop_effective_capabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})) return;
      before = thread_status("CapEff");
      c.act();
      after = thread_status("CapEff");
    }).join();
    ASSERT_NE(before, "") << "cannot drop capabilities here";
    ASSERT_NE(before, process_status("CapEff"));
    EXPECT_EQ(after, before);
  }
}

// What the thread's identity looks like to the kernel, all of it.
std::string identity_of_thread() {
  return thread_status("Uid") + "\n" + thread_status("Gid") + "\n" + thread_status("Groups") +
         "\n" + thread_status("CapEff");
}

// A thread that had set its own fsuid and fsgid before the switch gets them
// back, not the process's.
TEST(ThreadFsIdentity, GivesBackTheThreadsOwnFsuidAndFsgid) {
  if (!running_as_root()) GTEST_SKIP() << "switching identity needs root";
  std::string before, during, after;
  // On a thread of its own, so that the test's thread keeps root's identity.
  std::thread([&] {
    setfsgid(kNobody);
    setfsuid(kNobody);
    before = identity_of_thread();
    {
      ThreadFsIdentity identity(FsIdentity{kStranger, kStrangerGroup, {kStrangerGroup}});
      EXPECT_EQ(identity.error(), 0);
      during = thread_status("Uid");
    }
    after = identity_of_thread();
  }).join();
  ASSERT_EQ(before.rfind("Uid:\t0\t0\t0\t65534\nGid:\t0\t0\t0\t65534\n", 0), 0u) << before;
  EXPECT_EQ(during, "Uid:\t0\t0\t0\t54321");
  EXPECT_EQ(after, before);
}

// The owner of a job's tree reads it as the owner would, whatever secure
// bits the host runs with. Without SECBIT_NO_SETUID_FIXUP the kernel takes
// root's file-system capabilities away when the fsuid leaves 0; with it the
// switch must do so itself, or the walk reads what the owner may not. The
// tree: directories of modes 000 and 0311 (not listable: counted, not
// entered) and 0644 (listable, its file not stat'able: counted without
// size). The thread has its capabilities back afterwards.
TEST(ThreadFsIdentity, ReadsAsTheOwnerUnderAnySecureBits) {
  if (!running_as_root()) GTEST_SKIP() << "switching identity needs root";
  ScratchDir scratch;
  const std::string job = scratch / "job";
  ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
  ASSERT_EQ(chown(job.c_str(), kNobody, kNobody), 0);
  long long directory_bytes = 0;
  for (const auto& [name, mode] :
       {std::pair{"closed", 0000}, std::pair{"search_only", 0311}, std::pair{"list_only", 0644}}) {
    const std::string dir = job + "/" + name;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string file = scratch.write_file(std::string("job/") + name + "/f", "f");
    for (const std::string& path : {dir, file}) ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
    directory_bytes += testing_support::allocated_bytes(dir);
  }
  struct Case {
    const char* name;
    unsigned long bits;
  };
  for (const Case& c : {Case{"none", 0}, Case{"no set-id fix-up", SECBIT_NO_SETUID_FIXUP},
                        Case{"keep capabilities", SECBIT_KEEP_CAPS},
                        Case{"both", SECBIT_NO_SETUID_FIXUP | SECBIT_KEEP_CAPS}}) {
    SCOPED_TRACE(c.name);
    int set_error = 0;
    std::string before, after;
    Figures figures{};
    WalkOutcome outcome;
    // Secure bits belong to each thread, as capabilities do.
    std::thread([&] {
      if (prctl(PR_SET_SECUREBITS, c.bits, 0, 0, 0) != 0) {
        set_error = errno;
        return;
      }
      before = thread_status("CapEff");
      figures = measure(job, PRIV_USER, outcome);
      after = thread_status("CapEff");
    }).join();
    if (set_error != 0) GTEST_SKIP() << "cannot set secure bits here: " << std::strerror(set_error);
    EXPECT_EQ(figures, (Figures{directory_bytes, 4}));
    EXPECT_EQ(outcome.status, WALK_LOWER_BOUND);
    EXPECT_EQ(outcome.directories_not_entered, 2u);
    EXPECT_EQ(outcome.entries_without_size, 1u);
    EXPECT_EQ(after, before);
  }
}

// A thread that may not take the owner's identity gets a clean failure:
// refused at the first step (no CAP_SETGID: its groups) or part way (no
// CAP_SETUID: the fsuid, after the groups and the fsgid were taken), it
// reads with its own identity at once, the reason is the kernel's, and
// nothing is reported about giving its identity back. A walk that needs
// the switch fails with that reason.
TEST(ThreadFsIdentity, RefusedSwitchLeavesTheThreadAsItWas) {
  if (!running_as_root()) GTEST_SKIP() << "switching identity needs root";
  ScratchDir job;
  ASSERT_EQ(chown(job.path().c_str(), kStranger, kStrangerGroup), 0);
  dprintf_reset_for_testing();
  dprintf_config_tool_on_error("D_ERROR");
  for (int missing : {CAP_SETGID, CAP_SETUID}) {
    SCOPED_TRACE(missing == CAP_SETGID ? "without CAP_SETGID" : "without CAP_SETUID");
    std::string before, switching, after;
    int error = 0;
    WalkOutcome outcome;
    // On a thread of its own, so that the test's thread keeps its capabilities.
    std::thread([&] {
      if (!drop_effective_capabilities({missing})) return;
      before = identity_of_thread();
      {
        ThreadFsIdentity identity(FsIdentity{kStranger, kStrangerGroup, {kStrangerGroup}});
        error = identity.error();
        switching = identity_of_thread();
      }
      after = identity_of_thread();
      measure(job.path(), PRIV_USER, outcome);
    }).join();
    ASSERT_NE(before, "") << "cannot drop capabilities here";
    EXPECT_EQ(error, EPERM);
    EXPECT_EQ(switching, before);
    EXPECT_EQ(after, before);
    EXPECT_EQ(outcome.status, WALK_FAILED);
    EXPECT_EQ(outcome.reason, "cannot take the owner's identity: Operation not permitted");
  }
  const std::vector<std::string> logged = dprintf_on_error_lines_for_testing();
  dprintf_reset_for_testing();
  ASSERT_EQ(logged.size(), 2u);  // the walks' failures
  for (const std::string& line : logged)
    EXPECT_TRUE(line.ends_with("cannot take the owner's identity: Operation not permitted\n"))
        << line;
}

// Does `act` in a death test's child with D_ERROR lines going to standard
// error and no core dump, then says so if the process is still there.
void act_and_go_on(const std::function<void()>& act) {
  dprintf_reset_for_testing();
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  act();
  std::fprintf(stderr, "went on after the identity was kept\n");
  std::exit(0);
}

// A thread that the kernel will not give its own identity back must not go
// on as the user it switched to: the step and the reason are logged once and
// the process ends. The refusals are the kernel's own: while switched, the
// thread gives up a privilege that the way back needs.
TEST(ThreadFsIdentityDeathTest, ProcessEndsWhenTheIdentityCannotBeGivenBack) {
  if (!running_as_root()) GTEST_SKIP() << "switching identity needs root";
  ScratchDir job;
  ASSERT_EQ(mkdir((job / "sub").c_str(), 0755), 0);
  ASSERT_EQ(chown(job.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown((job / "sub").c_str(), kNobody, kNobody), 0);
  const FsIdentity stranger{kStranger, kStrangerGroup, {kStrangerGroup}};
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* step;  // what cannot be given back
  };
  // Restoring the saved capabilities would raise the permitted set again.
  auto drop_setgid_for_good = [] { ASSERT_TRUE(drop_effective_capabilities({CAP_SETGID}, true)); };
  for (const Case& c : {
           Case{"capabilities given up for good",
                [&] {
                  ThreadFsIdentity identity(stranger);
                  drop_setgid_for_good();
                },
                "capabilities"},
           // Only CAP_SETUID lets a thread take an fsuid that is none of its
           // user ids: its own fsuid from before the switch, when it has
           // given up CAP_SETUID and switched to root's uid, which it may.
           Case{"own fsuid out of reach",
                [&] {
                  setfsuid(kNobody);
                  ASSERT_TRUE(drop_effective_capabilities({CAP_SETUID}));
                  ThreadFsIdentity identity(FsIdentity{0, kStrangerGroup, {kStrangerGroup}});
                  ASSERT_EQ(identity.error(), 0);
                },
                "fsuid"},
           Case{"PRIV_USER walk",
                [&] {
                  struct GiveUpWhenEntering : DirectoryWalkObserver {
                    std::function<void()> give_up;
                    void entered(size_t) override { give_up(); }
                  } observer;
                  observer.give_up = drop_setgid_for_good;
                  size_t count = 0;
                  measure_directory_observed(job.path().c_str(), PRIV_USER, &count, false,
                                             observer);
                },
                "capabilities"},
       }) {
    SCOPED_TRACE(c.name);
    // The whole of standard error: one line, with the step and the reason.
    const std::string logged =
        std::string("^[^\n]*fs_identity: cannot give the thread back its own ") + c.step +
        ": Operation not permitted; ending the process\n$";
    EXPECT_EXIT(act_and_go_on(c.act), testing::KilledBySignal(SIGABRT), logged);
  }
}

TEST(UserFsIdentity, PasswdEntryOrTheFallbackGroup) {
  FsIdentity stranger = user_fs_identity(kStranger, kStrangerGroup);
  EXPECT_EQ(stranger.gid, kStrangerGroup);
  EXPECT_EQ(stranger.groups, std::vector<gid_t>{kStrangerGroup});
  FsIdentity root = user_fs_identity(0, kStrangerGroup);
  EXPECT_EQ(root.gid, 0u);
  EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), 0u), root.groups.end());
}

// A passwd entry longer than the first buffer that the lookup tries (4 KiB)
// still gives the owner its groups: a walk under PRIV_USER, in a child
// process whose /etc/passwd and /etc/group are copies with the long entry added,
// bind-mounted over the real ones in a mount namespace of its own, enters
// what the owner's primary and listed groups may read and nothing else.
TEST(UserFsIdentity, PasswdEntryLongerThanTheFirstBufferResolves) {
  if (!running_as_root()) GTEST_SKIP() << "bind-mounting over /etc/passwd needs root";
  TARVOK_REQUIRE_TOOL("find", "findutils");
  TARVOK_REQUIRE_TOOL("mount", "mount");
  constexpr uid_t kLongUser = 54331;
  constexpr gid_t kPrimary = 54332, kListed = 54333, kStartGroup = 54334, kClosed = 54335;
  ScratchDir names;
  const std::string passwd = names.write_file(
      "passwd", read_file("/etc/passwd") + "tarvok_long:x:" + std::to_string(kLongUser) + ":" +
                    std::to_string(kPrimary) + ":" + std::string(6000, 'g') +
                    ":/nonexistent:/usr/sbin/nologin\n");
  const std::string group = names.write_file(
      "group",
      read_file("/etc/group") + "tarvok_listed:x:" + std::to_string(kListed) + ":tarvok_long\n");

  // The start's own group is what the owner would get without its entry.
  ScratchDir tree;
  const std::string job = tree / "job";
  ASSERT_EQ(mkdir(job.c_str(), 0700), 0);
  ASSERT_EQ(chown(job.c_str(), kLongUser, kStartGroup), 0);
  for (const auto& [name, gid] : {std::pair{"primary", kPrimary}, std::pair{"listed", kListed},
                                  std::pair{"closed", kClosed}}) {
    const std::string dir = job + "/" + name;
    ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
    ASSERT_EQ(chown(dir.c_str(), 0, gid), 0);
    tree.write_file(std::string("job/") + name + "/f", std::string(5000, 'f'));
  }
  Figures expected = find_selected(job, not_below(job + "/closed"));
  ASSERT_EQ(expected.count, 5u);

  // 77: the namespace or the mounts could not be made; 78: the name service
  // does not read the files (a caching daemon, say).
  ProcessOptions options;
  options.env = environment_with(
      {"PASSWD=" + passwd, "GROUP=" + group, "LONG_UID=" + std::to_string(kLongUser)});
  options.time_limit_seconds = 20;  // a lookup that never ends fails the test
  ProcessResult result = run_in_child(
      [&] {
        if (!enter_private_mount_namespace()) return 77;
        int status = std::system(
            "{ mount --bind \"$PASSWD\" /etc/passwd && mount --bind \"$GROUP\" /etc/group; } "
            "|| exit 77; getent passwd \"$LONG_UID\" > /dev/null || exit 78");
        if (status != 0) return WIFEXITED(status) ? WEXITSTATUS(status) : 77;
        std::printf("%s", figures_text(measure(job, PRIV_USER)).c_str());
        return 0;
      },
      options);
  if (result.exit_status == 77)
    GTEST_SKIP() << "cannot bind-mount in a private mount namespace here: " << result.err;
  if (result.exit_status == 78)
    GTEST_SKIP() << "the name service here does not read the bind-mounted /etc/passwd";
  EXPECT_EQ(result.term_signal, 0) << "killed: the lookup did not end";
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, figures_text(expected));
}

}  // namespace
