// Reading files as another user from one thread: the calling thread's
// file-system identity (fsuid, fsgid, supplementary groups), switched and
// restored without touching the process's other threads.
#ifndef TARVOK_UTILS_FS_IDENTITY_H
#define TARVOK_UTILS_FS_IDENTITY_H

#include <sys/types.h>

#include <vector>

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
// gives the thread back its own on destruction, also when an exception
// unwinds. The C library's set*id wrappers change every thread of the
// process; this uses the per-thread fsuid/fsgid calls and the raw setgroups
// system call instead. Needs the privilege to switch (root).
class ThreadFsIdentity {
 public:
  explicit ThreadFsIdentity(const FsIdentity& identity);
  ~ThreadFsIdentity();
  ThreadFsIdentity(const ThreadFsIdentity&) = delete;
  ThreadFsIdentity& operator=(const ThreadFsIdentity&) = delete;

  // 0 when the identity was taken, else the reason (an errno value); on
  // failure the thread keeps its own identity.
  int error() const { return error_; }

 private:
  void restore();

  std::vector<gid_t> saved_groups_;  // the thread's own supplementary groups
  gid_t saved_fsgid_ = 0;            // its own fsgid
  uid_t saved_fsuid_ = 0;            // its own fsuid
  bool groups_switched_ = false;     // setgroups took effect
  bool fsgid_switched_ = false;      // setfsgid took effect
  bool fsuid_switched_ = false;      // setfsuid took effect
  int error_ = 0;                    // why switching failed, 0 when it did not
};

#endif
