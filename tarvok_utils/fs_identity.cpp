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

std::vector<gid_t> thread_groups() {
  int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0) groups.resize(static_cast<size_t>(getgroups(count, groups.data())));
  return groups;
}

// setfsuid/setfsgid report no error; an invalid id (-1) reads the current
// one back. The kernel refuses a change only for want of privilege, so a
// change that did not take is reported as EPERM.
int set_fsuid(uid_t uid, uid_t& previous) {
  previous = static_cast<uid_t>(setfsuid(uid));
  return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid ? 0 : EPERM;
}

int set_fsgid(gid_t gid, gid_t& previous) {
  previous = static_cast<gid_t>(setfsgid(gid));
  return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid ? 0 : EPERM;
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

ThreadFsIdentity::ThreadFsIdentity(const FsIdentity& identity) : saved_groups_(thread_groups()) {
  // Saved first: switching the fsuid away from 0 and back changes them.
  if ((error_ = get_thread_capabilities(saved_capabilities_)) != 0) return;
  if ((error_ = thread_setgroups(identity.groups)) != 0) return;
  groups_switched_ = true;
  // A failed setfsgid/setfsuid changes nothing, so only the steps before it are undone.
  if ((error_ = set_fsgid(identity.gid, saved_fsgid_)) != 0) {
    restore();
    return;
  }
  fsgid_switched_ = true;
  if ((error_ = set_fsuid(identity.uid, saved_fsuid_)) != 0) {
    restore();
    return;
  }
  fsuid_switched_ = true;
  // Last, since the steps above need CAP_SETUID and CAP_SETGID. The owner
  // reads with no capabilities at all; the kernel takes away only the
  // file-system ones when the fsuid leaves 0, and none under
  // SECBIT_NO_SETUID_FIXUP.
  if ((error_ = set_thread_capabilities(without_effective(saved_capabilities_))) != 0) {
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
  uid_t ignored_uid;
  gid_t ignored_gid;
  if (capabilities_dropped_)
    end_unless_given_back("capabilities", set_thread_capabilities(saved_capabilities_));
  if (fsuid_switched_) {
    end_unless_given_back("fsuid", set_fsuid(saved_fsuid_, ignored_uid));
    end_unless_given_back("capabilities", set_thread_capabilities(saved_capabilities_));
  }
  if (fsgid_switched_) end_unless_given_back("fsgid", set_fsgid(saved_fsgid_, ignored_gid));
  if (groups_switched_) end_unless_given_back("groups", thread_setgroups(saved_groups_));
  capabilities_dropped_ = fsuid_switched_ = fsgid_switched_ = groups_switched_ = false;
}
