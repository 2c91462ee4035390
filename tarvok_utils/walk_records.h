// The directory walk's limits and records: the descriptor bound, the read
// buffer, how often the clock is looked at and what each statx asks for; an
// entry of a getdents64 buffer (DirEntry), a directory being read
// (ReadSlot), a level on the path from the start (Level), how coming back to
// a level ended (Reopening) and where a paused walk stands (KeptPlace). An
// inode's identity and the sets of those a walk keeps are in walked_set.h.
#ifndef TARVOK_UTILS_WALK_RECORDS_H
#define TARVOK_UTILS_WALK_RECORDS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tarvok/directory.h"
#include "walked_set.h"

namespace tarvok_walk {

// Limits.

// How many levels below the starting directory keep their descriptor open.
// Deeper levels hand theirs over; the walk comes back to such a level
// through "..". With the starting directory's own, the walk never holds
// more than kOpenLevels + 1 descriptors, whatever the depth, and one more
// for a moment while it opens a directory.
constexpr size_t kOpenLevels = 16;

// Bytes read from a directory per getdents64 call.
constexpr size_t kReadBufferBytes = 64 * 1024;

// A walk with a time budget or a slice looks at the clock before each read
// of a directory's entries and after this many steps (an entry visited or
// searched past, a level come back to): a few dozen entries' statx calls
// take well under a millisecond, and a look some 20 ns.
constexpr size_t kStepsPerLook = 32;

// statx reports allocated space in units of this many bytes, whatever the
// file system's own block size.
constexpr filesize_t kStatBlockBytes = 512;

// Room for "/proc/self/fd/" and any descriptor number.
constexpr size_t kProcFdPathBytes = 32;

// What every entry's statx asks for, a directory's own too: with the birth
// time, part of the identity of a directory and of a file with several links.
constexpr unsigned kStatxMask =
    STATX_TYPE | STATX_NLINK | STATX_INO | STATX_BLOCKS | STATX_MNT_ID | STATX_BTIME;

// What telling one directory from another needs.
constexpr unsigned kIdentityStatxMask = STATX_INO | STATX_BTIME;

// Flags for opening a directory below the start: never through a symbolic link.
constexpr int kOpenDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// statx of an entry itself, never of what a link or an automount point leads to.
constexpr int kStatxEntryFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

inline filesize_t allocated_bytes(const struct statx& st) {
  return static_cast<filesize_t>(st.stx_blocks) * kStatBlockBytes;
}

inline dev_t device_of(const struct statx& st) {
  return makedev(st.stx_dev_major, st.stx_dev_minor);
}

inline bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The process or the system is out of descriptors or kernel memory: what
// failed says nothing about the tree, and leaving it out would make a
// smaller figure of the same tree.
inline bool is_shortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// The outcome of a measurement that failed with `error` while doing `what`;
// an empty `what` stands for finding or reading the starting directory.
inline WalkOutcome failed_outcome(int error, const std::string& what = "") {
  WalkOutcome failure;
  failure.status = WALK_FAILED;
  failure.error = error;
  failure.reason = what.empty() ? std::strerror(error) : what + ": " + std::strerror(error);
  return failure;
}

// The records.

// One record of a getdents64 buffer.
struct DirEntry {
  const char* name;    // NUL-terminated, inside the buffer
  std::uint64_t ino;   // inode number as the directory lists it
  unsigned char type;  // DT_* as the file system reported it; DT_UNKNOWN when it did not
  off_t next_offset;   // where reading this directory continues after the entry
};

// A directory that the walk is reading: its descriptor and its unread entries.
struct ReadSlot {
  int fd = -1;             // open descriptor, or -1 when the level has none now
  char* buffer = nullptr;  // kReadBufferBytes of its own
  size_t length = 0;       // bytes the last read delivered
  size_t position = 0;     // next unread record in buffer
  bool at_end = false;     // the directory has been read to its end
  int read_error = 0;      // why reading it broke off, when it did

  // The next entry needs another read of the directory.
  bool needs_read() const { return position >= length && !at_end; }

  // Reads the directory open as `directory` from its current offset on.
  void start(int directory) {
    fd = directory;
    length = position = 0;
    at_end = false;
    read_error = 0;
  }
};

inline bool has_birth_time(const struct statx& st) { return (st.stx_mask & STATX_BTIME) != 0; }

inline DirIdentity identity_of(const struct statx& st) {
  if (!has_birth_time(st)) return {device_of(st), st.stx_ino, 0, 0};
  return {device_of(st), st.stx_ino, st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
}

// How many subdirectories a directory's link count says it holds: 2 + that
// many on the file systems that count them (ext4, xfs, tmpfs); 0, which no
// listing falls short of, where it is 1 (btrfs) or no count is given.
inline std::uint64_t subdirectories_by_link_count(const struct statx& st) {
  return st.stx_nlink >= 2 ? st.stx_nlink - 2 : 0;
}

// Where the walk stands in one directory on the path from the start. Plain
// values only, so that a walk's place can be kept and taken up again.
struct Level {
  DirIdentity id;       // checked when the directory is opened again
  off_t resume_offset;  // directory offset just after the entry being walked
  std::string name;     // its name in its parent when the walk entered it, for the notes
  // Its subdirectories by its link count when the walk stat'ed it, and the
  // entries of directory type that reading it has given so far.
  std::uint64_t subdirectories_stated;
  std::uint64_t subdirectories_listed;
};

inline Level level_of(const struct statx& st, const char* name) {
  return {identity_of(st), 0, name, subdirectories_by_link_count(st), 0};
}

// How coming back to a level by searching its parent for it ended: opened
// again (fd), no longer there (fd -1, error 0), or not to be reached for the
// system's reason `error`, met at the entry `name` (empty when the parent
// itself could not be searched).
struct Reopening {
  int fd = -1;
  int error = 0;
  std::string name;
};

// A file handle of a directory (name_to_handle_at): it opens the directory
// again in one call wherever it now is, for a process that may open by
// handle (one with CAP_DAC_READ_SEARCH).
struct FileHandle {
  int type = 0;
  std::vector<unsigned char> bytes;  // empty: none
};

// How far a search of a parent for level `level` by its identity had read
// when a slice ran out: the offset to read on from, and what the search
// found in the way so far (fd -1; error 0 while nothing failed).
struct KeptSearch {
  size_t level = 0;
  off_t offset = 0;
  Reopening failed;
};

// Where a paused walk stands, besides its path of levels: the deepest level
// it had opened (the last of the path, unless the slice ran out while the
// walk was coming back down to that one), a handle of that level, and a
// search for the level below it that the slice left under way.
struct KeptPlace {
  size_t level = 0;
  FileHandle handle;
  std::optional<KeptSearch> search;
};

}  // namespace tarvok_walk

#endif
