// fs_identity_probe: takes a stranger's file-system identity on its main
// thread with ThreadFsIdentity and prints that thread's identity as the
// kernel reports it, for tests that make a step of the switch fail (under
// strace) and look at what the thread is left with.
//
//   fs_identity_probe [ID]
//
// ID, when given, is first set as the thread's own fsuid and fsgid, as on
// a host thread that had switched them already. Then it prints
//
//   before IDENTITY
//   switch taken            or   switch refused: REASON
//   during IDENTITY              (while the switch object lives)
//   after IDENTITY               (once it is gone)
//
// where IDENTITY is the thread's Uid, Gid, Groups and CapEff lines of
// /proc/thread-self/status, joined by " | ". It takes uid 54321 with group
// 54322, and needs root to be taken.
//
// A SIGUSR1, which a test has strace send during a system call of the
// switch, makes the thread drop its last supplementary group, as another
// thread's setgroups through the C library would change its list then.
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fs_identity.h"

namespace {

// The stranger whose identity is taken: no passwd entry needed.
constexpr uid_t kStranger = 54321;
constexpr gid_t kStrangerGroup = 54322;

// The lines of /proc/thread-self/status that make up the thread's identity.
constexpr const char* kIdentityFields[] = {"Uid:", "Gid:", "Groups:", "CapEff:"};

// The most groups that SIGUSR1 handles; with more it changes nothing.
constexpr int kMostGroupsDropped = 64;

// Only system calls, which a signal handler may make, and only on the
// calling thread; errno is given back to the code it interrupted.
void drop_last_group(int) {
  const int interrupted_errno = errno;
  gid_t groups[kMostGroupsDropped];
  const long count = syscall(SYS_getgroups, kMostGroupsDropped, groups);
  if (count > 0) syscall(SYS_setgroups, count - 1, groups);
  errno = interrupted_errno;
}

std::string thread_identity() {
  std::ifstream status("/proc/thread-self/status");
  std::string identity;
  for (std::string line; std::getline(status, line);)
    for (const char* field : kIdentityFields)
      if (line.starts_with(field)) identity += (identity.empty() ? "" : " | ") + line;
  return identity;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: fs_identity_probe [ID]\n");
    return 2;
  }
  struct sigaction action = {};
  action.sa_handler = drop_last_group;
  sigaction(SIGUSR1, &action, nullptr);
  if (argc == 2) {
    const auto own = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    setfsgid(own);
    setfsuid(own);
  }
  std::printf("before %s\n", thread_identity().c_str());
  {
    ThreadFsIdentity identity(FsIdentity{kStranger, kStrangerGroup, {kStrangerGroup}});
    if (identity.error() == 0)
      std::printf("switch taken\n");
    else
      std::printf("switch refused: %s\n", std::strerror(identity.error()));
    std::printf("during %s\n", thread_identity().c_str());
  }
  std::printf("after %s\n", thread_identity().c_str());
  return 0;
}
