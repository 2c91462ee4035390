// Walks a directory tree to measure it: an iterative depth-first walk over
// directory descriptors that keeps a fixed number of them open.
#include "directory.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "fs_identity.h"
#include "tarvok_debug.h"

namespace {

// How many levels below the starting directory keep their descriptor open.
// Deeper levels hand theirs over; the walk comes back to such a level
// through "..". With the starting directory's own, the walk never holds
// more than kOpenLevels + 1 descriptors, whatever the depth.
constexpr size_t kOpenLevels = 16;

// Bytes read from a directory per getdents64 call.
constexpr size_t kReadBufferBytes = 64 * 1024;

// What every entry's statx asks for.
constexpr unsigned kStatxMask = STATX_TYPE | STATX_NLINK | STATX_INO | STATX_BLOCKS | STATX_MNT_ID;

// Flags for opening a directory below the start: never through a symbolic link.
constexpr int kOpenDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// statx of an entry itself, never of what a link or an automount point leads to.
constexpr int kStatxEntryFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

filesize_t allocated_bytes(const struct statx& st) { return static_cast<filesize_t>(st.stx_blocks) * 512; }

dev_t device_of(const struct statx& st) { return makedev(st.stx_dev_major, st.stx_dev_minor); }

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Closes a descriptor when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;  // owned descriptor, or -1
};

// One record of a getdents64 buffer.
struct DirEntry {
  const char* name;   // NUL-terminated, inside the buffer
  unsigned char type; // DT_* as the file system reported it; DT_UNKNOWN when it did not
  off_t next_offset;  // where reading this directory continues after the entry
};

// A directory that the walk is reading: its descriptor and its unread entries.
struct ReadSlot {
  int fd = -1;               // open descriptor, or -1 when the level has none now
  char* buffer = nullptr;    // kReadBufferBytes of its own
  size_t length = 0;         // bytes the last read delivered
  size_t position = 0;       // next unread record in buffer
  bool at_end = false;       // the directory has been read to its end

  // Reads the directory open as `directory` from its current offset on.
  void start(int directory) {
    fd = directory;
    length = position = 0;
    at_end = false;
  }
};

// Where the walk stands in one directory on the path from the start.
struct Level {
  dev_t dev;               // identity of the directory, checked when it is
  std::uint64_t ino;       // opened again through ".."
  off_t resume_offset;     // directory offset just after the entry being walked
};

// A file with several hard links, by device and inode.
struct InodeKey {
  dev_t dev;
  std::uint64_t ino;
  bool operator==(const InodeKey&) const = default;
};

struct InodeKeyHash {
  size_t operator()(const InodeKey& key) const {
    return static_cast<size_t>(key.ino * 0x9E3779B97F4A7C15ull ^ key.dev);
  }
};

class TreeWalker {
 public:
  TreeWalker(const std::string& start_path, bool skip_multilink_files)
      : start_path_(start_path),
        skip_multilink_files_(skip_multilink_files),
        buffers_(new char[slots_.size() * kReadBufferBytes]) {
    for (size_t i = 0; i < slots_.size(); ++i) slots_[i].buffer = buffers_.get() + i * kReadBufferBytes;
  }
  ~TreeWalker() {
    for (ReadSlot& slot : slots_)
      if (slot.fd >= 0) close(slot.fd);
  }
  TreeWalker(const TreeWalker&) = delete;
  TreeWalker& operator=(const TreeWalker&) = delete;

  // Walks everything below the directory open as `start_fd`, which the
  // walker takes over, and whose statx is `start`.
  void walk(int start_fd, const struct statx& start);

  filesize_t total() const { return total_; }
  size_t count() const { return count_; }

 private:
  ReadSlot& slot_of(size_t depth) { return depth == 0 ? slots_[0] : slots_[1 + (depth - 1) % kOpenLevels]; }
  bool next_entry(ReadSlot& slot, DirEntry& entry);
  bool stat_entry(int parent_fd, const char* name, struct statx& st);
  void visit(int parent_fd, const DirEntry& entry);
  void visit_directory(int parent_fd, const char* name);
  void count_unopened_directory(int parent_fd, const char* name, int open_error);
  void count_non_directory(const struct statx& st);
  bool first_sight_of_linked_inode(const struct statx& st);
  bool is_other_mount(const struct statx& st) const;
  void descend(int fd, const struct statx& st);
  void ascend();
  bool reopen_parent(int child_fd, size_t parent_depth);
  void note(int parent_fd, const char* name, const char* what, int error);

  const std::string& start_path_;      // for the debug notes
  const bool skip_multilink_files_;    // leave out non-directories with several links
  std::uint64_t mount_id_ = 0;         // the starting directory's mount
  bool mount_id_known_ = false;        // the kernel reported mount ids
  filesize_t total_ = 0;               // allocated bytes counted so far
  size_t count_ = 0;                   // entries counted so far
  std::vector<Level> levels_;          // the path from the start to the directory being read
  std::array<ReadSlot, kOpenLevels + 1> slots_;  // [0]: the start; then one per level, in turn
  std::unique_ptr<char[]> buffers_;    // the slots' read buffers, in one block
  // Files with several links seen so far, with how many of their links are
  // still to come; forgotten once all have been seen.
  std::unordered_map<InodeKey, std::uint32_t, InodeKeyHash> pending_links_;
};

void TreeWalker::walk(int start_fd, const struct statx& start) {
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
    if (!is_dot_or_dot_dot(entry.name)) visit(slot.fd, entry);
  }
}

bool TreeWalker::next_entry(ReadSlot& slot, DirEntry& entry) {
  if (slot.position >= slot.length) {
    if (slot.at_end) return false;
    ssize_t n = getdents64(slot.fd, slot.buffer, kReadBufferBytes);
    if (n <= 0) {
      if (n < 0) note(slot.fd, ".", "cannot read the rest of directory", errno);
      slot.at_end = true;
      return false;
    }
    slot.length = static_cast<size_t>(n);
    slot.position = 0;
  }
  const char* record = slot.buffer + slot.position;
  unsigned short record_length;
  std::memcpy(&record_length, record + offsetof(struct dirent64, d_reclen), sizeof record_length);
  std::memcpy(&entry.next_offset, record + offsetof(struct dirent64, d_off), sizeof entry.next_offset);
  entry.type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
  entry.name = record + offsetof(struct dirent64, d_name);
  slot.position += record_length;
  return true;
}

// Stats `name` in the directory open as `parent_fd`. When it cannot, an
// entry that vanished is skipped and any other is counted without blocks.
bool TreeWalker::stat_entry(int parent_fd, const char* name, struct statx& st) {
  if (statx(parent_fd, name, kStatxEntryFlags, kStatxMask, &st) == 0) return true;
  if (errno != ENOENT) {
    ++count_;
    note(parent_fd, name, "cannot stat", errno);
  }
  return false;
}

void TreeWalker::visit(int parent_fd, const DirEntry& entry) {
  if (entry.type == DT_DIR) {
    visit_directory(parent_fd, entry.name);
    return;
  }
  struct statx st;
  if (!stat_entry(parent_fd, entry.name, st)) return;
  // A type the directory read did not give, or a directory that replaced
  // the entry since then.
  if (S_ISDIR(st.stx_mode)) {
    visit_directory(parent_fd, entry.name);
    return;
  }
  count_non_directory(st);
}

// Opening first and asking the open descriptor what it is means that what
// is counted and entered is the very directory that was opened.
void TreeWalker::visit_directory(int parent_fd, const char* name) {
  int fd = openat(parent_fd, name, kOpenDirectoryFlags);
  if (fd < 0) {
    count_unopened_directory(parent_fd, name, errno);
    return;
  }
  struct statx st;
  if (statx(fd, "", AT_EMPTY_PATH, kStatxMask, &st) != 0) {
    int error = errno;
    close(fd);
    ++count_;
    note(parent_fd, name, "cannot stat", error);
    return;
  }
  ++count_;
  if (is_other_mount(st)) {
    close(fd);
    return;
  }
  total_ += allocated_bytes(st);
  descend(fd, st);
}

void TreeWalker::count_unopened_directory(int parent_fd, const char* name, int open_error) {
  if (open_error == ENOENT) return;  // vanished
  struct statx st;
  if (!stat_entry(parent_fd, name, st)) return;
  if (!S_ISDIR(st.stx_mode)) {  // swapped for a link or a file since it was read
    count_non_directory(st);
    return;
  }
  ++count_;
  if (!is_other_mount(st)) total_ += allocated_bytes(st);
  note(parent_fd, name, "counted but did not enter directory", open_error);
}

void TreeWalker::count_non_directory(const struct statx& st) {
  if (st.stx_nlink > 1) {
    if (skip_multilink_files_) return;
    ++count_;
    if (first_sight_of_linked_inode(st)) total_ += allocated_bytes(st);
    return;
  }
  ++count_;
  total_ += allocated_bytes(st);
}

bool TreeWalker::first_sight_of_linked_inode(const struct statx& st) {
  InodeKey key{device_of(st), st.stx_ino};
  auto [it, inserted] = pending_links_.try_emplace(key, st.stx_nlink - 1);
  if (inserted) return true;
  if (--it->second == 0) pending_links_.erase(it);
  return false;
}

// A mount point, bind mounts included: those can share the device number
// of the mount they sit on, so the mount root flag and the mount id tell.
bool TreeWalker::is_other_mount(const struct statx& st) const {
  if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    return true;
  return mount_id_known_ && (st.stx_mask & STATX_MNT_ID) && st.stx_mnt_id != mount_id_;
}

void TreeWalker::descend(int fd, const struct statx& st) {
  size_t depth = levels_.size();
  ReadSlot& slot = slot_of(depth);
  // The level kOpenLevels above gives up its descriptor; its place is kept
  // in levels_ and it is opened again through ".." on the way back.
  if (slot.fd >= 0) close(slot.fd);
  slot.start(fd);
  levels_.push_back({device_of(st), st.stx_ino, 0});
}

void TreeWalker::ascend() {
  size_t depth = levels_.size() - 1;
  ReadSlot& finished = slot_of(depth);
  bool parent_open = depth == 0 || slot_of(depth - 1).fd >= 0 || reopen_parent(finished.fd, depth - 1);
  close(finished.fd);
  finished.fd = -1;
  levels_.pop_back();
  if (parent_open) return;
  // The way back is lost: go on from the nearest level that is still open
  // (the start always is).
  while (slot_of(levels_.size() - 1).fd < 0) levels_.pop_back();
}

bool TreeWalker::reopen_parent(int child_fd, size_t parent_depth) {
  const Level& parent = levels_[parent_depth];
  int fd = openat(child_fd, "..", kOpenDirectoryFlags);
  struct statx st;
  bool same = fd >= 0 && statx(fd, "", AT_EMPTY_PATH, STATX_INO, &st) == 0 &&
              device_of(st) == parent.dev && st.stx_ino == parent.ino &&
              lseek(fd, parent.resume_offset, SEEK_SET) >= 0;
  if (!same) {
    note(child_fd, "..", "directory moved during the walk; skipped the rest of", fd < 0 ? errno : 0);
    if (fd >= 0) close(fd);
    return false;
  }
  slot_of(parent_depth).start(fd);
  return true;
}

// A D_FULLDEBUG line about `name` in the directory open as `parent_fd`.
// Only on the rare way of an error, so the path is looked up only here.
void TreeWalker::note(int parent_fd, const char* name, const char* what, int error) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", parent_fd);
  char parent[PATH_MAX];
  ssize_t length = readlink(link, parent, sizeof parent - 1);
  if (length < 0) {
    dprintf(D_FULLDEBUG, "Directory: %s %s somewhere below %s: %s\n", what, name, start_path_.c_str(),
            error != 0 ? std::strerror(error) : "identity changed");
    return;
  }
  parent[length] = '\0';
  dprintf(D_FULLDEBUG, "Directory: %s %s/%s: %s\n", what, parent, name,
          error != 0 ? std::strerror(error) : "identity changed");
}

// Root reads a job's tree as the job would, for the states that stand for the job.
bool reads_as_owner(priv_state priv, const struct statx& start) {
  return (priv == PRIV_USER || priv == PRIV_FILE_OWNER) && geteuid() == 0 && start.stx_uid != 0;
}

void report_start_error(const std::string& path, const char* what, int error) {
  dprintf(D_ERROR, "Directory: cannot %s %s: %s\n", what, path.c_str(), std::strerror(error));
}

}  // namespace

Directory::Directory(const char* dirpath, priv_state priv) : path_(dirpath), priv_(priv) {}

Directory::~Directory() = default;

filesize_t Directory::GetDirectorySize(size_t* file_count, bool skip_multilink_files) {
  if (file_count != nullptr) *file_count = 0;
  // Found with the process's own identity; read with the one priv_ chooses.
  UniqueFd location(open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statx start;
  if (location.get() < 0 ||
      statx(location.get(), "", AT_EMPTY_PATH, kStatxMask | STATX_UID | STATX_GID, &start) != 0) {
    report_start_error(path_, "measure directory", errno);
    return 0;
  }
  std::optional<ThreadFsIdentity> owner;
  if (reads_as_owner(priv_, start)) {
    owner.emplace(user_fs_identity(start.stx_uid, start.stx_gid));
    if (owner->error() != 0) {
      report_start_error(path_, "take the owner's identity to read", owner->error());
      return 0;
    }
  }
  TreeWalker walker(path_, skip_multilink_files);
  int fd = openat(location.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    report_start_error(path_, "read directory", errno);
    return 0;
  }
  walker.walk(fd, start);
  if (file_count != nullptr) *file_count = walker.count();
  return walker.total();
}
