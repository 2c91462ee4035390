// Reading files as another user from one thread: the calling thread's
// file-system identity (fsuid, fsgid, supplementary groups), switched and
// restored without touching the process's other threads.
#ifndef TARVOK_UTILS_FS_IDENTITY_H
#define TARVOK_UTILS_FS_IDENTITY_H

#include <linux/capability.h>
#include <sys/types.h>

#include <array>
#include <vector>

// A thread's capability sets as capget reports them, in 32-bit halves.
using ThreadCapabilities = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

// The identity that file permission checks are made against.
struct FsIdentity {
  uid_t uid;                  // file-system user id
  gid_t gid;                  // file-system group id
  std::vector<gid_t> groups;  // supplementary groups
};

// The identity that the user `uid` reads files with: the group of its
// passwd entry and the groups that list it; a uid without a passwd entry
// gets `fallback_gid` as its only group.
FsIdentity user_fs_identity(uid_t uid, gid_t fallback_gid);

// Takes `identity` for file access on the calling thread while it lives and
// gives the thread back exactly what it had on destruction, also when an
// exception unwinds: its fsuid, fsgid, supplementary groups and effective
// capabilities. While it holds, the thread's effective capabilities are
// empty, as an ordinary user's are, whatever secure bits the thread has
// (SECBIT_NO_SETUID_FIXUP keeps the kernel from clearing them when the
// fsuid changes). The C library's set*id wrappers change every thread of
// the process; this uses the per-thread fsuid/fsgid calls and the raw
// setgroups and capset system calls instead. Needs the privilege to switch
// (root).
//
// What the thread has is saved whole before anything changes; if that
// cannot be read (its groups, its capabilities), nothing is switched. A
// step is given back once it was taken, whatever reading it back said: a
// switch that fails half-way gives back every step before it at once.
//
// A thread must never go on with an identity that is not its own: if the
// kernel refuses any step of giving it back, with whatever error, the
// process ends through dprintf_fatal, whose line names the step and the
// reason, as the C library ends it when a set-id call fails on one thread
// of many.
class ThreadFsIdentity {
 public:
  explicit ThreadFsIdentity(const FsIdentity& identity);
  ~ThreadFsIdentity();
  ThreadFsIdentity(const ThreadFsIdentity&) = delete;
  ThreadFsIdentity& operator=(const ThreadFsIdentity&) = delete;

  // 0 when the identity was taken, else the reason (an errno value); on
  // failure the thread has its own identity back by the time the
  // constructor returns.
  int error() const { return error_; }

 private:
  void restore();

  std::vector<gid_t> saved_groups_;          // the thread's own supplementary groups
  ThreadCapabilities saved_capabilities_{};  // its own capability sets
  gid_t saved_fsgid_ = 0;                    // its own fsgid
  uid_t saved_fsuid_ = 0;                    // its own fsuid
  bool groups_switched_ = false;             // setgroups took effect
  bool fsgid_switched_ = false;              // setfsgid took effect
  bool fsuid_switched_ = false;              // setfsuid took effect
  bool capabilities_dropped_ = false;        // the effective set was emptied
  int error_ = 0;                            // why switching failed, 0 when it did not
};

#endif
