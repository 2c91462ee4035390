// Walks a directory tree to measure it: an iterative depth-first walk over
// directory descriptors that keeps a fixed number of them open.
#include "directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "directory_walk_observer.h"
#include "fs_identity.h"
#include "tarvok_debug.h"

namespace {

// How many levels below the starting directory keep their descriptor open.
// Deeper levels hand theirs over; the walk comes back to such a level
// through "..". With the starting directory's own, the walk never holds
// more than kOpenLevels + 1 descriptors, whatever the depth, and one more
// for a moment while it opens a directory.
constexpr size_t kOpenLevels = 16;

// Bytes read from a directory per getdents64 call.
constexpr size_t kReadBufferBytes = 64 * 1024;

// statx reports allocated space in units of this many bytes, whatever the
// file system's own block size.
constexpr filesize_t kStatBlockBytes = 512;

// 2^64 divided by the golden ratio: multiplying by it spreads inode numbers
// that are close together over the whole hash table (Fibonacci hashing).
constexpr std::uint64_t kFibonacciHashMultiplier = 0x9E3779B97F4A7C15ull;

// Room for "/proc/self/fd/" and any descriptor number.
constexpr size_t kProcFdPathBytes = 32;

// What every entry's statx asks for.
constexpr unsigned kStatxMask = STATX_TYPE | STATX_NLINK | STATX_INO | STATX_BLOCKS | STATX_MNT_ID;

// Flags for opening a directory below the start: never through a symbolic link.
constexpr int kOpenDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// statx of an entry itself, never of what a link or an automount point leads to.
constexpr int kStatxEntryFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

filesize_t allocated_bytes(const struct statx& st) {
  return static_cast<filesize_t>(st.stx_blocks) * kStatBlockBytes;
}

dev_t device_of(const struct statx& st) { return makedev(st.stx_dev_major, st.stx_dev_minor); }

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Closes a descriptor when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;  // owned descriptor, or -1
};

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

  // Reads the directory open as `directory` from its current offset on.
  void start(int directory) {
    fd = directory;
    length = position = 0;
    at_end = false;
  }
};

// Where the walk stands in one directory on the path from the start.
struct Level {
  dev_t dev;            // identity of the directory, checked when it is
  std::uint64_t ino;    // opened again
  off_t resume_offset;  // directory offset just after the entry being walked
};

// A file with several hard links, by device and inode.
struct InodeKey {
  dev_t dev;
  std::uint64_t ino;
  bool operator==(const InodeKey&) const = default;
};

struct InodeKeyHash {
  size_t operator()(const InodeKey& key) const {
    return static_cast<size_t>(key.ino * kFibonacciHashMultiplier ^ key.dev);
  }
};

// The observer of a production walk: told nothing, and compiled away.
struct NoObserver {
  void entered(size_t) {}
  void found_start() {}
};

class TreeWalker {
 public:
  TreeWalker(const std::string& start_path, bool skip_multilink_files)
      : start_path_(start_path),
        skip_multilink_files_(skip_multilink_files),
        buffers_(new char[slots_.size() * kReadBufferBytes]) {
    for (size_t i = 0; i < slots_.size(); ++i)
      slots_[i].buffer = buffers_.get() + i * kReadBufferBytes;
  }
  ~TreeWalker() {
    for (ReadSlot& slot : slots_)
      if (slot.fd >= 0) close(slot.fd);
  }
  TreeWalker(const TreeWalker&) = delete;
  TreeWalker& operator=(const TreeWalker&) = delete;

  // Walks everything below the directory open as `start_fd`, which the
  // walker takes over, and whose statx is `start`; tells `observer` of
  // every directory it enters.
  template <class Observer>
  void walk(int start_fd, const struct statx& start, Observer& observer);

  filesize_t total() const { return total_; }
  size_t count() const { return count_; }

 private:
  ReadSlot& slot_of(size_t depth) {
    return depth == 0 ? slots_[0] : slots_[1 + (depth - 1) % kOpenLevels];
  }
  bool next_entry(ReadSlot& slot, DirEntry& entry);
  bool visit(int parent_fd, const DirEntry& entry);
  bool visit_directory(int parent_fd, const char* name);
  void count_unopened_directory(int parent_fd, const char* name, int open_error);
  void count_unstatable(int parent_fd, const char* name, int error);
  void count_non_directory(const struct statx& st);
  void count(filesize_t bytes);
  filesize_t counted_bytes(const struct statx& st);
  bool first_sight_of_linked_inode(const struct statx& st);
  bool is_other_mount(const struct statx& st) const;
  void descend(int fd, const struct statx& st);
  void ascend();
  bool reopen_parent(int child_fd, size_t parent_depth);
  void find_way_back();
  bool reopen_by_identity(size_t depth);
  int open_level(int dir_fd, const char* name, const Level& level);
  std::string path_of(int dir_fd, const char* name) const;
  void note(int dir_fd, const char* name, const char* what, const char* reason);

  const std::string& start_path_;    // for the debug notes
  const bool skip_multilink_files_;  // leave out non-directories with several links
  std::uint64_t mount_id_ = 0;       // the starting directory's mount
  bool mount_id_known_ = false;      // the kernel reported mount ids
  filesize_t total_ = 0;             // allocated bytes counted so far
  size_t count_ = 0;                 // entries counted so far
  std::vector<Level> levels_;        // the path from the start to the directory being read
  std::array<ReadSlot, kOpenLevels + 1> slots_;  // [0]: the start; then one per level, in turn
  std::unique_ptr<char[]> buffers_;              // the slots' read buffers, in one block
  // Files with several links seen so far, with how many of their links are
  // still to come; forgotten once all have been seen.
  std::unordered_map<InodeKey, std::uint32_t, InodeKeyHash> pending_links_;
};

template <class Observer>
void TreeWalker::walk(int start_fd, const struct statx& start, Observer& observer) {
  mount_id_known_ = (start.stx_mask & STATX_MNT_ID) != 0;
  mount_id_ = start.stx_mnt_id;
  slots_[0].fd = start_fd;
  levels_.push_back({device_of(start), start.stx_ino, 0});
  while (!levels_.empty()) {
    ReadSlot& slot = slot_of(levels_.size() - 1);
    DirEntry entry;
    if (!next_entry(slot, entry)) {
      ascend();
      continue;
    }
    levels_.back().resume_offset = entry.next_offset;
    if (is_dot_or_dot_dot(entry.name)) continue;
    if (visit(slot.fd, entry)) observer.entered(levels_.size() - 1);
  }
}

bool TreeWalker::next_entry(ReadSlot& slot, DirEntry& entry) {
  if (slot.position >= slot.length) {
    if (slot.at_end) return false;
    ssize_t n = getdents64(slot.fd, slot.buffer, kReadBufferBytes);
    if (n <= 0) {
      if (n < 0) note(slot.fd, "", "cannot read the rest of directory", std::strerror(errno));
      slot.at_end = true;
      return false;
    }
    slot.length = static_cast<size_t>(n);
    slot.position = 0;
  }
  const char* record = slot.buffer + slot.position;
  unsigned short record_length;
  std::memcpy(&record_length, record + offsetof(struct dirent64, d_reclen), sizeof record_length);
  std::memcpy(&entry.ino, record + offsetof(struct dirent64, d_ino), sizeof entry.ino);
  std::memcpy(&entry.next_offset, record + offsetof(struct dirent64, d_off),
              sizeof entry.next_offset);
  entry.type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
  entry.name = record + offsetof(struct dirent64, d_name);
  slot.position += record_length;
  return true;
}

// Stats `name` in the directory open as `parent_fd`: 0, or why it cannot.
int stat_entry(int parent_fd, const char* name, struct statx& st) {
  return statx(parent_fd, name, kStatxEntryFlags, kStatxMask, &st) == 0 ? 0 : errno;
}

// Counts the entry and returns true when it entered it as a directory.
bool TreeWalker::visit(int parent_fd, const DirEntry& entry) {
  if (entry.type == DT_DIR) return visit_directory(parent_fd, entry.name);
  struct statx st;
  if (int error = stat_entry(parent_fd, entry.name, st)) {
    count_unstatable(parent_fd, entry.name, error);
    return false;
  }
  // A type the directory read did not give, or a directory that replaced
  // the entry since then.
  if (S_ISDIR(st.stx_mode)) return visit_directory(parent_fd, entry.name);
  count_non_directory(st);
  return false;
}

// Opening first and asking the open descriptor what it is means that what
// is counted and entered is the very directory that was opened.
bool TreeWalker::visit_directory(int parent_fd, const char* name) {
  int fd = openat(parent_fd, name, kOpenDirectoryFlags);
  if (fd < 0) {
    count_unopened_directory(parent_fd, name, errno);
    return false;
  }
  struct statx st;
  if (statx(fd, "", AT_EMPTY_PATH, kStatxMask, &st) != 0) {
    int error = errno;
    close(fd);
    count_unstatable(parent_fd, name, error);
    return false;
  }
  count(counted_bytes(st));
  if (is_other_mount(st)) {
    close(fd);
    return false;
  }
  descend(fd, st);
  return true;
}

void TreeWalker::count_unopened_directory(int parent_fd, const char* name, int open_error) {
  if (open_error == ENOENT) return;  // vanished
  struct statx st;
  if (int error = stat_entry(parent_fd, name, st)) {
    count_unstatable(parent_fd, name, error);
    return;
  }
  if (!S_ISDIR(st.stx_mode)) {  // swapped for a link or a file since it was read
    count_non_directory(st);
    return;
  }
  count(counted_bytes(st));
  note(parent_fd, name, "counted but did not enter directory", std::strerror(open_error));
}

// An entry that vanished since its directory was read is skipped; any other
// that cannot be stat'ed is counted without blocks.
void TreeWalker::count_unstatable(int parent_fd, const char* name, int error) {
  if (error == ENOENT) return;
  count(0);
  note(parent_fd, name, "cannot stat", std::strerror(error));
}

void TreeWalker::count_non_directory(const struct statx& st) {
  if (st.stx_nlink > 1 && skip_multilink_files_) return;
  count(counted_bytes(st));
}

// Every entry is counted here, and nowhere else.
void TreeWalker::count(filesize_t bytes) {
  ++count_;
  total_ += bytes;
}

// The bytes that an entry adds to the total: its allocated blocks, except
// that an entry on another mount adds none (they belong to that mount), and
// an inode with several names adds them at the first name only.
filesize_t TreeWalker::counted_bytes(const struct statx& st) {
  if (is_other_mount(st)) return 0;
  if (!S_ISDIR(st.stx_mode) && st.stx_nlink > 1 && !first_sight_of_linked_inode(st)) return 0;
  return allocated_bytes(st);
}

bool TreeWalker::first_sight_of_linked_inode(const struct statx& st) {
  InodeKey key{device_of(st), st.stx_ino};
  auto [it, inserted] = pending_links_.try_emplace(key, st.stx_nlink - 1);
  if (inserted) return true;
  if (--it->second == 0) pending_links_.erase(it);
  return false;
}

// The root of another mount, or an entry of one: a directory or a file
// mounted below the start, bind mounts included. Those can share the device
// number of the mount they sit on, so the mount root flag and the mount id
// tell.
bool TreeWalker::is_other_mount(const struct statx& st) const {
  if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (st.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    return true;
  return mount_id_known_ && (st.stx_mask & STATX_MNT_ID) && st.stx_mnt_id != mount_id_;
}

void TreeWalker::descend(int fd, const struct statx& st) {
  ReadSlot& slot = slot_of(levels_.size());
  // The level kOpenLevels above gives up its descriptor; its place is kept
  // in levels_ and it is opened again through ".." on the way back.
  if (slot.fd >= 0) close(slot.fd);
  slot.start(fd);
  levels_.push_back({device_of(st), st.stx_ino, 0});
}

void TreeWalker::ascend() {
  size_t depth = levels_.size() - 1;
  ReadSlot& finished = slot_of(depth);
  bool parent_open =
      depth == 0 || slot_of(depth - 1).fd >= 0 || reopen_parent(finished.fd, depth - 1);
  close(finished.fd);
  finished.fd = -1;
  levels_.pop_back();
  if (!parent_open) find_way_back();
}

bool TreeWalker::reopen_parent(int child_fd, size_t parent_depth) {
  int fd = open_level(child_fd, "..", levels_[parent_depth]);
  if (fd < 0) return false;
  slot_of(parent_depth).start(fd);
  return true;
}

// The way back through ".." is lost: the directory just finished, or one
// above it, moved during the walk. Comes down again from the nearest level
// that is still open, finding each level among its parent's entries by
// device and inode, so that a level renamed in place is found as well. A
// level that is no longer there moved out of the tree: the walk goes on in
// its parent, and only the rest of the moved directory is not walked.
void TreeWalker::find_way_back() {
  size_t depth = levels_.size() - 1;
  // The slots of the kOpenLevels deepest levels hold their own level's
  // descriptor or none: every deeper level has finished and closed its
  // own. When all of them hold none, so do all slots but the start's,
  // which stays open to the end of the walk.
  size_t open = depth;
  while (slot_of(open).fd < 0) --open;
  for (size_t level = open + 1; level <= depth; ++level) {
    if (!reopen_by_identity(level)) {
      note(slot_of(level - 1).fd, "", "did not walk the rest of a subdirectory of",
           "it moved out during the walk");
      levels_.resize(level);
      return;
    }
  }
}

// Opens level `depth` again below its parent, which is open. The parent is
// searched through its own descriptor and put back where it was.
bool TreeWalker::reopen_by_identity(size_t depth) {
  ReadSlot& parent = slot_of(depth - 1);
  ReadSlot& slot = slot_of(depth);
  // As in descend, the level kOpenLevels above gives up its descriptor (and
  // its buffer, which the search reads into).
  if (slot.fd >= 0) close(slot.fd);
  slot.fd = -1;
  off_t parent_offset = lseek(parent.fd, 0, SEEK_CUR);
  if (parent_offset < 0 || lseek(parent.fd, 0, SEEK_SET) < 0) return false;
  const Level& wanted = levels_[depth];
  ReadSlot search;
  search.buffer = slot.buffer;
  search.start(parent.fd);
  int fd = -1;
  DirEntry entry;
  while (fd < 0 && next_entry(search, entry))
    if (entry.ino == wanted.ino && !is_dot_or_dot_dot(entry.name))
      fd = open_level(parent.fd, entry.name, wanted);
  if (lseek(parent.fd, parent_offset, SEEK_SET) < 0) {
    note(parent.fd, "", "cannot read the rest of directory", std::strerror(errno));
    parent.at_end = true;  // what it still holds in its buffer is walked
  }
  if (fd < 0) return false;
  slot.start(fd);
  return true;
}

// Opens `name` in the directory open as `dir_fd` if it is the directory
// that `level` stands for, positioned where the walk left it; -1 if not.
int TreeWalker::open_level(int dir_fd, const char* name, const Level& level) {
  int fd = openat(dir_fd, name, kOpenDirectoryFlags);
  if (fd < 0) return -1;
  struct statx st;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO, &st) == 0 && device_of(st) == level.dev &&
      st.stx_ino == level.ino && lseek(fd, level.resume_offset, SEEK_SET) >= 0)
    return fd;
  close(fd);
  return -1;
}

// The path of `name` in the directory open as `dir_fd`, or of that
// directory itself when `name` is empty.
std::string TreeWalker::path_of(int dir_fd, const char* name) const {
  char link[kProcFdPathBytes];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
  char dir[PATH_MAX];
  ssize_t length = readlink(link, dir, sizeof dir - 1);
  std::string path = length >= 0 ? std::string(dir, static_cast<size_t>(length))
                                 : "a directory below " + start_path_;
  if (*name != '\0') path.append("/").append(name);
  return path;
}

// A D_FULLDEBUG line: what happened, to which path, and why. Only on the
// rare way of an error, so the path is looked up only here.
void TreeWalker::note(int dir_fd, const char* name, const char* what, const char* reason) {
  dprintf(D_FULLDEBUG, "Directory: %s %s: %s\n", what, path_of(dir_fd, name).c_str(), reason);
}

// Root reads a job's tree as the job would, for the states that stand for the job.
bool reads_as_owner(priv_state priv, const struct statx& start) {
  return (priv == PRIV_USER || priv == PRIV_FILE_OWNER) && geteuid() == 0 && start.stx_uid != 0;
}

void report_start_error(const std::string& path, const char* what, int error) {
  dprintf(D_ERROR, "Directory: cannot %s %s: %s\n", what, path.c_str(), std::strerror(error));
}

// `path` without trailing slashes, which would make the kernel follow a
// symbolic link in its last component; "/" stays.
std::string without_trailing_slashes(const std::string& path) {
  size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return path.substr(0, 1);
  return path.substr(0, last + 1);
}

// Opens the starting directory as a location (O_PATH), found with the
// process's own identity, and stats it into `start`. Symbolic links in the
// path's earlier components are resolved, but one in its last component is
// refused like any other symbolic link of the tree. Returns the descriptor,
// or -1 with errno set.
int open_start(const std::string& path, struct statx& start) {
  int fd = open(without_trailing_slashes(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int error = 0;
  if (statx(fd, "", AT_EMPTY_PATH, kStatxMask | STATX_UID | STATX_GID, &start) != 0)
    error = errno;
  else if (S_ISLNK(start.stx_mode))
    error = ELOOP;  // what opening it with O_NOFOLLOW reports
  else if (!S_ISDIR(start.stx_mode))
    error = ENOTDIR;
  if (error == 0) return fd;
  close(fd);
  errno = error;
  return -1;
}

// The whole measurement: the start, the identity it is read with, the walk.
template <class Observer>
filesize_t measure(const std::string& path, priv_state priv, size_t* file_count,
                   bool skip_multilink_files, Observer& observer) {
  if (file_count != nullptr) *file_count = 0;
  struct statx start;
  UniqueFd location(open_start(path, start));
  if (location.get() < 0) {
    report_start_error(path, "measure directory", errno);
    return 0;
  }
  std::optional<ThreadFsIdentity> owner;
  if (reads_as_owner(priv, start)) {
    owner.emplace(user_fs_identity(start.stx_uid, start.stx_gid));
    if (owner->error() != 0) {
      report_start_error(path, "take the owner's identity to read", owner->error());
      return 0;
    }
  }
  observer.found_start();
  int fd = openat(location.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    report_start_error(path, "read directory", errno);
    return 0;
  }
  location.reset();
  TreeWalker walker(path, skip_multilink_files);
  walker.walk(fd, start, observer);
  if (file_count != nullptr) *file_count = walker.count();
  return walker.total();
}

}  // namespace

Directory::Directory(const char* dirpath, priv_state priv) : path_(dirpath), priv_(priv) {}

Directory::~Directory() = default;

filesize_t Directory::GetDirectorySize(size_t* file_count, bool skip_multilink_files) {
  NoObserver none;
  return measure(path_, priv_, file_count, skip_multilink_files, none);
}

filesize_t measure_directory_observed(const char* dirpath, priv_state priv, size_t* file_count,
                                      bool skip_multilink_files, DirectoryWalkObserver& observer) {
  return measure(std::string(dirpath), priv, file_count, skip_multilink_files, observer);
}
