// Per-thread switching of the file-system identity.
#include "fs_identity.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

#include "tarvok/tarvok_debug.h"

namespace {

// First size of the buffer for a passwd entry's strings; doubled while too small.
constexpr size_t kPasswdBufferBytes = 4096;

// First guess at how many groups list a user; grown to what getgrouplist asks for.
constexpr size_t kGroupListGuess = 32;

// setgroups through the system call itself: the C library's wrapper would
// apply the change to every thread of the process. Returns 0 or the reason.
int thread_setgroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0 ? 0 : errno;
}

// The calling thread's supplementary groups into `groups`, read whole:
// another thread's setgroups through the C library changes this thread's
// list too, and a list that grew between the call that sizes it and the
// call that reads it is read again. Returns 0 or the reason.
int read_thread_groups(std::vector<gid_t>& groups) {
  for (;;) {
    const int count = getgroups(0, nullptr);
    if (count < 0) return errno;
    groups.resize(static_cast<size_t>(count));
    // A size of 0 would ask for the count again instead of the list.
    if (count == 0) return 0;
    const int read = getgroups(count, groups.data());
    if (read >= 0) {
      groups.resize(static_cast<size_t>(read));
      return 0;
    }
    if (errno != EINVAL) return errno;
  }
}

// The per-thread setfsuid or setfsgid; a gid is a uid's type on Linux.
using FsIdCall = int (*)(uid_t);
static_assert(std::is_same_v<uid_t, gid_t>);

// Sets the thread's fsuid or fsgid (`call`) to `id`. These calls report no
// refusal: they return the previous id whether or not the change took, and
// an invalid id (-1) only reads the current one back. They fail (-1, errno
// set) only when the call was not made at all, which changes nothing; once
// it was made, `taken` is set and `previous` holds the id to give back,
// whatever the read-back then says. Returns 0, the reason the call or its
// read-back failed, or EPERM when the change did not take.
int set_fs_id(FsIdCall call, uid_t id, uid_t& previous, bool& taken) {
  const int before = call(id);
  if (before == -1) return errno;
  previous = static_cast<uid_t>(before);
  taken = true;
  const int now = call(static_cast<uid_t>(-1));
  if (now == -1) return errno;
  return static_cast<uid_t>(now) == id ? 0 : EPERM;
}

// The calling thread's capability sets, through the system calls: pid 0
// names the calling thread, and capabilities belong to each thread.
int get_thread_capabilities(ThreadCapabilities& capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, capabilities.data()) == 0 ? 0 : errno;
}

int set_thread_capabilities(const ThreadCapabilities& capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, capabilities.data()) == 0 ? 0 : errno;
}

// `capabilities` with an empty effective set: what an ordinary user's file
// accesses are checked with. The permitted set stays, so that the thread
// may raise its own again.
ThreadCapabilities without_effective(ThreadCapabilities capabilities) {
  for (__user_cap_data_struct& half : capabilities) half.effective = 0;
  return capabilities;
}

// Ends the process when the step of giving back `what` was refused (`error`
// not 0). The thread would otherwise go on reading, and creating, files as
// the user it had switched to. The C library ends the process for the same
// reason when a set-id call fails on one thread of many.
void end_unless_given_back(const char* what, int error) {
  if (error == 0) return;
  dprintf_fatal("fs_identity: cannot give the thread back its own %s: %s; ending the process\n",
                what, std::strerror(error));
}

std::vector<gid_t> passwd_groups(const char* user, gid_t primary) {
  std::vector<gid_t> groups(kGroupListGuess);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(user, primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) > groups.size() ? static_cast<size_t>(count)
                                                             : groups.size() * 2);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

}  // namespace

FsIdentity user_fs_identity(uid_t uid, gid_t fallback_gid) {
  std::vector<char> buffer(kPasswdBufferBytes);
  struct passwd entry;
  struct passwd* found = nullptr;
  int status;
  while ((status = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (status != 0 || found == nullptr) return {uid, fallback_gid, {fallback_gid}};
  return {uid, entry.pw_gid, passwd_groups(entry.pw_name, entry.pw_gid)};
}

ThreadFsIdentity::ThreadFsIdentity(const FsIdentity& identity) {
  // Saved whole before anything changes. The capabilities first of all:
  // switching the fsuid away from 0 and back changes them.
  if ((error_ = read_thread_groups(saved_groups_)) != 0 ||
      (error_ = get_thread_capabilities(saved_capabilities_)) != 0)
    return;
  if ((error_ = thread_setgroups(identity.groups)) != 0) return;
  groups_switched_ = true;
  // The capabilities last, since the steps before need CAP_SETUID and
  // CAP_SETGID. The owner reads with no capabilities at all; the kernel
  // takes away only the file-system ones when the fsuid leaves 0, and none
  // under SECBIT_NO_SETUID_FIXUP. A failed setgroups or capset changes
  // nothing, so only the steps before it are undone.
  if ((error_ = set_fs_id(setfsgid, identity.gid, saved_fsgid_, fsgid_switched_)) != 0 ||
      (error_ = set_fs_id(setfsuid, identity.uid, saved_fsuid_, fsuid_switched_)) != 0 ||
      (error_ = set_thread_capabilities(without_effective(saved_capabilities_))) != 0) {
    restore();
    return;
  }
  capabilities_dropped_ = true;
}

ThreadFsIdentity::~ThreadFsIdentity() { restore(); }

// Gives back the effective capabilities first, which the other steps may
// need, and again after the fsuid: when the fsuid comes back to 0, the
// kernel raises every permitted file-system capability, also those that the
// thread had dropped itself. A step that is refused ends the process.
void ThreadFsIdentity::restore() {
  uid_t ignored_id;
  bool ignored_taken;
  if (capabilities_dropped_)
    end_unless_given_back("capabilities", set_thread_capabilities(saved_capabilities_));
  if (fsuid_switched_) {
    end_unless_given_back("fsuid", set_fs_id(setfsuid, saved_fsuid_, ignored_id, ignored_taken));
    end_unless_given_back("capabilities", set_thread_capabilities(saved_capabilities_));
  }
  if (fsgid_switched_)
    end_unless_given_back("fsgid", set_fs_id(setfsgid, saved_fsgid_, ignored_id, ignored_taken));
  if (groups_switched_) end_unless_given_back("groups", thread_setgroups(saved_groups_));
  capabilities_dropped_ = fsuid_switched_ = fsgid_switched_ = groups_switched_ = false;
}
