// Walks a directory tree to measure it: an iterative depth-first walk over
// directory descriptors that keeps a fixed number of them open. What a walk
// promises its callers is stated in tarvok/directory.h; this file keeps it.
//
// The file, top to bottom:
//   1. Limits and small helpers: the descriptor bound, the read buffer, what
//      each statx asks for, and how a failure becomes an outcome.
//   2. The walk's records: an entry of a getdents64 buffer (DirEntry), a
//      directory being read (ReadSlot), a directory's identity across
//      renames (DirIdentity, in walked_set.h with the set of directories
//      walked), a level on the path from the start (Level),
//      how coming back to a level ended (Reopening), and a hard-linked
//      inode (InodeKey).
//   3. Time: the budget's cheap clock, the production walk's observer that
//      compiles away (NoObserver), the budget (TimeBudget) and what a walk
//      cost (CostTimer).
//   4. TreeWalker, the walk itself: the loop (walk), visiting an entry and
//      counting it, entering and leaving a directory (descend, ascend), the
//      way back up when a level's descriptor was given up (reopen_parent,
//      find_way_back, reopen_by_identity), giving up descriptors when they
//      run short, and the notes and failures it records.
//   5. The whole measurement: opening the start, taking the owner's
//      identity, walking, and timing it (measure, timed_measure).
//   6. The calling thread's last outcome, kept under a pthread key.
//   7. The public interface: Directory and the observer seam.
#include "tarvok/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "directory_walk_observer.h"
#include "fs_identity.h"
#include "tarvok/tarvok_debug.h"
#include "unique_fd.h"
#include "walked_set.h"

namespace {

// ---- 1. Limits and small helpers.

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

// What a directory's own statx asks for besides: the birth time, part of its identity.
constexpr unsigned kDirectoryStatxMask = kStatxMask | STATX_BTIME;

// What telling one directory from another needs.
constexpr unsigned kIdentityStatxMask = STATX_INO | STATX_BTIME;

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

// The process or the system is out of descriptors or kernel memory: what
// failed says nothing about the tree, and leaving it out would make a
// smaller figure of the same tree.
bool is_shortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// The outcome of a measurement that failed with `error` while doing `what`;
// an empty `what` stands for finding or reading the starting directory.
WalkOutcome failed_outcome(int error, const std::string& what = "") {
  WalkOutcome failure;
  failure.status = WALK_FAILED;
  failure.error = error;
  failure.reason = what.empty() ? std::strerror(error) : what + ": " + std::strerror(error);
  return failure;
}

// ---- 2. The walk's records.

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

bool has_birth_time(const struct statx& st) { return (st.stx_mask & STATX_BTIME) != 0; }

DirIdentity identity_of(const struct statx& st) {
  if (!has_birth_time(st)) return {device_of(st), st.stx_ino, 0, 0};
  return {device_of(st), st.stx_ino, st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
}

// How many subdirectories a directory's link count says it holds: 2 + that
// many on the file systems that count them (ext4, xfs, tmpfs); 0, which no
// listing falls short of, where it is 1 (btrfs) or no count is given.
std::uint64_t subdirectories_by_link_count(const struct statx& st) {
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

Level level_of(const struct statx& st, const char* name) {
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

// ---- 3. Time: the budget's clock, the budget and the cost.

// A reading of `clock` as a duration since its origin.
std::chrono::nanoseconds clock_reading(clockid_t clock) {
  struct timespec now {};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The clock of a time budget. Its start is read once per walk, on the
// precise monotonic clock; a look, once per directory read, must be cheap,
// and reads the coarse one, which the kernel's vDSO serves without a system
// call at a resolution (a few milliseconds) ample for a budget. The coarse
// clock shows the time of the clock's last tick, never ahead of the precise
// one, so a look never sees more time elapsed than has passed: a walk never
// stops before its budget is spent, and at most a tick after.
std::chrono::nanoseconds budget_clock_reading(BudgetReading reading) {
  return clock_reading(reading == BudgetReading::start ? CLOCK_MONOTONIC : CLOCK_MONOTONIC_COARSE);
}

// The observer of a production walk: told nothing, and compiled away; its
// budget clock is the walk's own.
struct NoObserver {
  void entered(size_t) {}
  void found_start() {}
  std::chrono::nanoseconds budget_clock(BudgetReading reading) {
    return budget_clock_reading(reading);
  }
};

// How long one walk may take, on its observer's clock.
struct TimeBudget {
  std::chrono::nanoseconds start;                  // the clock's start reading
  std::chrono::nanoseconds length;                 // 0 or less: spent at the first look
  std::function<std::chrono::nanoseconds()> look;  // reads the clock for a look
};

// Times one measurement on the monotonic clock and the calling thread's CPU
// clock. The CPU interval lies within the wall-clock one, so the CPU time
// it reports is never more than the wall time.
class CostTimer {
 public:
  CostTimer()
      : wall_start_(clock_reading(CLOCK_MONOTONIC)),
        cpu_start_(clock_reading(CLOCK_THREAD_CPUTIME_ID)) {}
  void stop(WalkCost& cost) const {
    cost.thread_cpu = clock_reading(CLOCK_THREAD_CPUTIME_ID) - cpu_start_;
    cost.wall = clock_reading(CLOCK_MONOTONIC) - wall_start_;
  }

 private:
  const std::chrono::nanoseconds wall_start_;
  const std::chrono::nanoseconds cpu_start_;
};

// ---- 4. TreeWalker: the walk itself.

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
  // Stops the walk once `budget` is spent.
  void limit_time(const TimeBudget& budget) { time_budget_ = budget; }

  filesize_t total() const { return total_; }
  size_t entry_count() const { return count_; }
  // How the walk ended; once it has failed, the figures mean nothing.
  WalkOutcome outcome() const;

 private:
  ReadSlot& slot_of(size_t depth) {
    return depth == 0 ? slots_[0] : slots_[1 + (depth - 1) % kOpenLevels];
  }
  bool out_of_time(const ReadSlot& slot);
  bool next_entry(ReadSlot& slot, DirEntry& entry);
  int stat_entry(int parent_fd, const char* name, struct statx& st);
  bool visit(int parent_fd, const DirEntry& entry);
  bool visit_directory(int parent_fd, const char* name);
  void count_unopened_directory(int parent_fd, const char* name, int open_error);
  bool count_unstatable(int parent_fd, const char* name, int error);
  void count_non_directory(const struct statx& st);
  void count_entry(filesize_t bytes);
  filesize_t counted_bytes(const struct statx& st);
  bool first_sight_of_linked_inode(const struct statx& st);
  bool is_other_mount(const struct statx& st) const;
  bool first_walk_of(const struct statx& st, int parent_fd, const char* name);
  void check_subdirectories_listed(int dir_fd);
  void descend(int fd, const struct statx& st, const char* name);
  void ascend();
  bool reopen_parent(int child_fd, size_t parent_depth);
  void find_way_back();
  Reopening reopen_by_identity(size_t depth);
  void leave_rest_unwalked(size_t level, size_t depth, const Reopening& failed_back);
  int open_level(int dir_fd, const char* name, const Level& level, size_t keep, int& error);
  int open_directory(int dir_fd, const char* name, size_t keep);
  bool give_up_a_descriptor(size_t keep);
  void read_broke_off(int dir_fd, int error);
  std::string path_of(int dir_fd, const char* name) const;
  void note(int dir_fd, const char* name, const char* what, const char* reason);
  void fail(int dir_fd, const char* name, const char* what, int error);
  bool failed() const { return failure_.status == WALK_FAILED; }

  const std::string& start_path_;    // for the debug notes
  const bool skip_multilink_files_;  // leave out non-directories with several links
  std::uint64_t mount_id_ = 0;       // the starting directory's mount
  bool mount_id_known_ = false;      // the kernel reported mount ids
  filesize_t total_ = 0;             // allocated bytes counted so far
  size_t count_ = 0;                 // entries counted so far
  std::vector<Level> levels_;        // the path from the start to the directory being read
  // Every directory this walk has entered, so that one moved during the walk
  // to a place the walk reaches later is not walked again; keyed anew for
  // each walk.
  WalkedSet walked_directories_{WalkedSet::random_key()};
  std::array<ReadSlot, kOpenLevels + 1> slots_;  // [0]: the start; then one per level, in turn
  std::unique_ptr<char[]> buffers_;              // the slots' read buffers, in one block
  // Files with several links seen so far, with how many of their links are
  // still to come; forgotten once all have been seen.
  std::unordered_map<InodeKey, std::uint32_t, InodeKeyHash> pending_links_;
  // Directories counted whose entries, or the rest of them, were left out.
  size_t directories_not_entered_ = 0;
  // Entries counted without their blocks.
  size_t entries_without_size_ = 0;
  // Directories seen to move during the walk: met again, gone between their
  // parent's listing and their opening, gone from their parent on the way
  // back, or missing from a listing by its link count.
  size_t directories_moved_ = 0;
  // Why the walk stopped, once it has.
  WalkOutcome failure_;
  std::optional<TimeBudget> time_budget_;  // none: the walk goes to the end
  bool budget_spent_ = false;              // the walk stopped for want of time
  size_t directories_read_ = 0;            // opened to read, the start included
  size_t entries_stated_ = 0;              // statx calls on entries
};

template <class Observer>
void TreeWalker::walk(int start_fd, const struct statx& start, Observer& observer) {
  mount_id_known_ = (start.stx_mask & STATX_MNT_ID) != 0;
  mount_id_ = start.stx_mnt_id;
  slots_[0].fd = start_fd;
  walked_directories_.insert(identity_of(start));
  levels_.push_back(level_of(start, ""));
  ++directories_read_;
  while (!levels_.empty() && !failed() && !budget_spent_) {
    ReadSlot& slot = slot_of(levels_.size() - 1);
    if (out_of_time(slot)) break;
    DirEntry entry;
    if (!next_entry(slot, entry)) {
      if (slot.read_error != 0)
        read_broke_off(slot.fd, slot.read_error);
      else
        check_subdirectories_listed(slot.fd);
      if (!failed()) ascend();
      continue;
    }
    levels_.back().resume_offset = entry.next_offset;
    if (is_dot_or_dot_dot(entry.name)) continue;
    if (visit(slot.fd, entry)) observer.entered(levels_.size() - 1);
  }
}

// The clock is looked at only before a read of a directory, the search of a
// parent on the way back included, and only with a budget: never per entry.
// A budget of 0 or less is spent before any look: a look may read a little
// before the start, as the coarse clock lags.
bool TreeWalker::out_of_time(const ReadSlot& slot) {
  if (!time_budget_ || !slot.needs_read()) return false;
  const TimeBudget& budget = *time_budget_;
  if (budget.length > std::chrono::nanoseconds::zero() &&
      budget.look() - budget.start < budget.length)
    return false;
  budget_spent_ = true;
  note(slot.fd, "", "ran out of time before reading", "the figures are a lower bound");
  return true;
}

WalkOutcome TreeWalker::outcome() const {
  // failure_ is still a default outcome unless the walk failed.
  WalkOutcome outcome = failure_;
  outcome.cost.directories_read = directories_read_;
  outcome.cost.entries_stated = entries_stated_;
  if (failed()) return outcome;
  outcome.directories_not_entered = directories_not_entered_;
  outcome.entries_without_size = entries_without_size_;
  outcome.directories_moved = directories_moved_;
  outcome.budget_spent = budget_spent_;
  if (directories_not_entered_ != 0 || entries_without_size_ != 0 || directories_moved_ != 0 ||
      budget_spent_)
    outcome.status = WALK_LOWER_BOUND;
  return outcome;
}

bool TreeWalker::next_entry(ReadSlot& slot, DirEntry& entry) {
  if (slot.position >= slot.length) {
    if (slot.at_end) return false;
    ssize_t n = getdents64(slot.fd, slot.buffer, kReadBufferBytes);
    if (n <= 0) {
      if (n < 0) slot.read_error = errno;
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
int TreeWalker::stat_entry(int parent_fd, const char* name, struct statx& st) {
  ++entries_stated_;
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
  ++levels_.back().subdirectories_listed;
  int fd = open_directory(parent_fd, name, levels_.size() - 1);
  if (fd < 0) {
    count_unopened_directory(parent_fd, name, errno);
    return false;
  }
  struct statx st;
  ++entries_stated_;
  if (statx(fd, "", AT_EMPTY_PATH, kDirectoryStatxMask, &st) != 0) {
    int error = errno;
    close(fd);
    if (count_unstatable(parent_fd, name, error)) ++directories_not_entered_;
    return false;
  }
  if (is_other_mount(st)) {
    count_entry(counted_bytes(st));
    close(fd);
    ++directories_not_entered_;
    return false;
  }
  if (!first_walk_of(st, parent_fd, name)) {
    close(fd);
    return false;
  }
  count_entry(counted_bytes(st));
  descend(fd, st, name);
  return true;
}

// A directory listed in its parent and gone when the walk opens it moved or
// was removed since: where it moved, the walk may have been already.
void TreeWalker::count_unopened_directory(int parent_fd, const char* name, int open_error) {
  if (open_error == ENOENT) {
    ++directories_moved_;
    note(parent_fd, name, "did not find directory",
         "it moved or was removed since its parent was read");
    return;
  }
  if (is_shortage(open_error)) {
    fail(parent_fd, name, "cannot open directory", open_error);
    return;
  }
  struct statx st;
  if (int error = stat_entry(parent_fd, name, st)) {
    if (count_unstatable(parent_fd, name, error)) ++directories_not_entered_;
    return;
  }
  if (!S_ISDIR(st.stx_mode)) {  // swapped for a link or a file since it was read
    count_non_directory(st);
    return;
  }
  count_entry(counted_bytes(st));
  ++directories_not_entered_;
  note(parent_fd, name, "counted but did not enter directory", std::strerror(open_error));
}

// An entry that vanished since its directory was read is skipped; any other
// that cannot be stat'ed is counted without blocks. True when it was counted.
bool TreeWalker::count_unstatable(int parent_fd, const char* name, int error) {
  if (error == ENOENT) return false;
  if (is_shortage(error)) {
    fail(parent_fd, name, "cannot stat", error);
    return false;
  }
  count_entry(0);
  ++entries_without_size_;
  note(parent_fd, name, "cannot stat", std::strerror(error));
  return true;
}

void TreeWalker::count_non_directory(const struct statx& st) {
  if (st.stx_nlink > 1 && skip_multilink_files_) return;
  count_entry(counted_bytes(st));
}

// Every entry is counted here, and nowhere else.
void TreeWalker::count_entry(filesize_t bytes) {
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

// True the first time this walk meets directory `st`, named `name` in the
// directory open as `parent_fd`. A directory met again moved during the walk
// to where the walk meets it now (or is a new one that took the identity of
// one walked and removed): it is neither counted nor walked again, and since
// one directory moved ahead of the walk, another may have moved behind it,
// where the walk will not see it: the figures are a lower bound.
bool TreeWalker::first_walk_of(const struct statx& st, int parent_fd, const char* name) {
  if (walked_directories_.insert(identity_of(st))) return true;
  ++directories_moved_;
  note(parent_fd, name, "did not walk again directory",
       "the walk has been in it under another name: it moved during the walk");
  return false;
}

// The directory open as `dir_fd`, the deepest level, has been read to its
// end. When it listed fewer subdirectories than its link count said, one
// left it during the walk, removed or moved to where the walk may have been
// already: the figures are a lower bound.
void TreeWalker::check_subdirectories_listed(int dir_fd) {
  const Level& level = levels_.back();
  if (level.subdirectories_listed >= level.subdirectories_stated) return;
  directories_moved_ += level.subdirectories_stated - level.subdirectories_listed;
  note(dir_fd, "", "listed fewer subdirectories than its link count said in",
       "one left it during the walk");
}

void TreeWalker::descend(int fd, const struct statx& st, const char* name) {
  ReadSlot& slot = slot_of(levels_.size());
  // The level kOpenLevels above gives up its descriptor; its place is kept
  // in levels_ and it is opened again through ".." on the way back.
  if (slot.fd >= 0) close(slot.fd);
  slot.start(fd);
  levels_.push_back(level_of(st, name));
  ++directories_read_;
}

void TreeWalker::ascend() {
  size_t depth = levels_.size() - 1;
  ReadSlot& finished = slot_of(depth);
  bool parent_open =
      depth == 0 || slot_of(depth - 1).fd >= 0 || reopen_parent(finished.fd, depth - 1);
  close(finished.fd);
  finished.fd = -1;
  levels_.pop_back();
  if (!parent_open && !failed()) find_way_back();
}

bool TreeWalker::reopen_parent(int child_fd, size_t parent_depth) {
  int unused_error;
  int fd = open_level(child_fd, "..", levels_[parent_depth], parent_depth + 1, unused_error);
  if (fd < 0) return false;
  slot_of(parent_depth).start(fd);
  return true;
}

// The way back through ".." is lost: the directory just finished, or one
// above it, moved during the walk, or cannot be opened again that way. Comes
// down again from the nearest level that is still open, finding each level
// among its parent's entries by its identity, so that a level renamed in
// place is found as well. A level that is no longer there, or cannot be
// reached again, is left with its rest unwalked, and the walk goes on in
// its parent.
void TreeWalker::find_way_back() {
  size_t depth = levels_.size() - 1;
  // The slots of the kOpenLevels deepest levels hold their own level's
  // descriptor or none: every deeper level has finished and closed its
  // own. When all of them hold none, so do all slots but the start's,
  // which stays open to the end of the walk.
  size_t open = depth;
  while (slot_of(open).fd < 0) --open;
  for (size_t level = open + 1; level <= depth; ++level) {
    Reopening back = reopen_by_identity(level);
    if (back.fd >= 0) continue;
    if (failed() || budget_spent_) return;
    leave_rest_unwalked(level, depth, back);
    levels_.resize(level);
    return;
  }
}

// Level `level` could not be reopened on the way back to level `depth`
// below it (see find_way_back), and the rest of each of them is left
// unwalked: the figures are a lower bound. When no entry of its parent
// holds the level any more, it moved or was removed during the walk; from
// the parent alone the walk cannot tell whether it left the tree or went
// to another place in it.
void TreeWalker::leave_rest_unwalked(size_t level, size_t depth, const Reopening& failed_back) {
  int parent_fd = slot_of(level - 1).fd;
  const char* name =
      failed_back.name.empty() ? levels_[level].name.c_str() : failed_back.name.c_str();
  if (failed_back.error == 0) {
    ++directories_moved_;
    note(parent_fd, name, "did not walk the rest of directory",
         "its parent no longer holds it: it moved or was removed during the walk");
    return;
  }
  directories_not_entered_ += depth - level + 1;
  std::string reason = std::strerror(failed_back.error);
  if (depth > level)
    reason += " (nor the rest of " + std::to_string(depth - level) + " directories below it)";
  note(parent_fd, name, "cannot come back to walk the rest of directory", reason.c_str());
}

// Opens level `depth` again below its parent, which is open. The parent is
// searched through its own descriptor and put back where it was.
Reopening TreeWalker::reopen_by_identity(size_t depth) {
  ReadSlot& parent = slot_of(depth - 1);
  ReadSlot& slot = slot_of(depth);
  // As in descend, the level kOpenLevels above gives up its descriptor (and
  // its buffer, which the search reads into).
  if (slot.fd >= 0) close(slot.fd);
  slot.fd = -1;
  Reopening back;
  off_t parent_offset = lseek(parent.fd, 0, SEEK_CUR);
  if (parent_offset < 0 || lseek(parent.fd, 0, SEEK_SET) < 0) {
    back.error = errno;
    return back;
  }
  Level& wanted = levels_[depth];
  ReadSlot search;
  search.buffer = slot.buffer;
  search.start(parent.fd);
  DirEntry entry;
  while (back.fd < 0 && !failed() && !out_of_time(search) && next_entry(search, entry)) {
    if (entry.ino != wanted.id.ino || is_dot_or_dot_dot(entry.name)) continue;
    int error;
    back.fd = open_level(parent.fd, entry.name, wanted, depth - 1, error);
    if (back.fd >= 0)
      wanted.name = entry.name;  // renamed in place, perhaps
    else if (error != 0 && back.error == 0)
      back = {-1, error, entry.name};
  }
  if (back.fd < 0 && search.read_error != 0) {
    if (is_shortage(search.read_error))
      fail(parent.fd, "", "cannot read directory", search.read_error);
    if (back.error == 0) back = {-1, search.read_error, ""};
  }
  if (lseek(parent.fd, parent_offset, SEEK_SET) < 0) {
    read_broke_off(parent.fd, errno);
    parent.at_end = true;  // what it still holds in its buffer is walked
  }
  if (back.fd >= 0) slot.start(back.fd);
  return back;
}

// Opens `name` in the directory open as `dir_fd` if it is the directory
// that `level` stands for, positioned where the walk left it. Otherwise -1,
// with `error` 0 when it is another directory, or the system's reason why
// it could not be opened, stat'ed or positioned; the walk has failed when
// that was for want of descriptors or memory. The descriptor of level
// `keep` (the one `dir_fd` belongs to) is not given up.
int TreeWalker::open_level(int dir_fd, const char* name, const Level& level, size_t keep,
                           int& error) {
  error = 0;
  int fd = open_directory(dir_fd, name, keep);
  if (fd < 0) {
    error = errno;
    if (is_shortage(error)) fail(dir_fd, name, "cannot open directory", error);
    return -1;
  }
  struct statx st;
  if (statx(fd, "", AT_EMPTY_PATH, kIdentityStatxMask, &st) != 0)
    error = errno;
  else if (identity_of(st) != level.id)
    error = 0;
  else if (lseek(fd, level.resume_offset, SEEK_SET) < 0)
    error = errno;
  else
    return fd;
  close(fd);
  if (is_shortage(error)) fail(dir_fd, name, "cannot open directory", error);
  return -1;
}

// openat for a directory below the start. When the process or the system
// is out of descriptors, gives up the descriptors kept for the levels above
// the one being read, shallowest first, and tries again; -1 with errno set
// when it cannot be opened even then. Never gives up that of level `keep`.
int TreeWalker::open_directory(int dir_fd, const char* name, size_t keep) {
  for (;;) {
    int fd = openat(dir_fd, name, kOpenDirectoryFlags);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
    int error = errno;
    if (!give_up_a_descriptor(keep)) {
      errno = error;
      return -1;
    }
  }
}

// Closes the descriptor of the shallowest level that has one, but for the
// start's and that of level `keep`; false when there is none. Its slot keeps
// the level's place, and the walk opens it again through ".." on the way
// back, as it does for the levels deeper than kOpenLevels.
bool TreeWalker::give_up_a_descriptor(size_t keep) {
  size_t deepest = levels_.size() - 1;
  // Shallower levels share their slots with these and hold no descriptor
  // of their own (see find_way_back).
  size_t first = deepest >= kOpenLevels ? deepest - kOpenLevels + 1 : 1;
  for (size_t level = first; level <= deepest; ++level) {
    ReadSlot& slot = slot_of(level);
    if (level == keep || slot.fd < 0) continue;
    note(slot.fd, "", "gave up the descriptor of",
         "out of descriptors; it is opened again on the way back");
    close(slot.fd);
    slot.fd = -1;
    return true;
  }
  return false;
}

// Reading the directory open as `dir_fd` failed with `error` part way: the
// rest of it is left out, and the figures are a lower bound, unless it was
// removed meanwhile (nothing is left to read then) or the walk failed.
void TreeWalker::read_broke_off(int dir_fd, int error) {
  if (is_shortage(error)) {
    fail(dir_fd, "", "cannot read directory", error);
    return;
  }
  note(dir_fd, "", "cannot read the rest of directory", std::strerror(error));
  if (error != ENOENT) ++directories_not_entered_;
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

// Stops the walk: doing `what` to `name` in the directory open as `dir_fd`
// failed for a reason that says nothing about the tree. The first reason
// is kept.
void TreeWalker::fail(int dir_fd, const char* name, const char* what, int error) {
  if (!failed()) failure_ = failed_outcome(error, std::string(what) + " " + path_of(dir_fd, name));
}

// ---- 5. The whole measurement.

// Root reads a job's tree as the job would, for the states that stand for the job.
bool reads_as_owner(priv_state priv, const struct statx& start) {
  return (priv == PRIV_USER || priv == PRIV_FILE_OWNER) && geteuid() == 0 && start.stx_uid != 0;
}

// A measurement that failed: one D_ERROR line, and an outcome that says why.
void report_failure(const std::string& path, WalkOutcome failure, WalkOutcome& outcome) {
  dprintf(D_ERROR, "Directory: cannot measure directory %s: %s\n", path.c_str(),
          failure.reason.c_str());
  outcome = std::move(failure);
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
// or -1 with the reason in `failure`.
int open_start(const std::string& path, struct statx& start, WalkOutcome& failure) {
  int fd = open(without_trailing_slashes(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    failure = failed_outcome(errno);
    return -1;
  }
  if (statx(fd, "", AT_EMPTY_PATH, kDirectoryStatxMask | STATX_UID | STATX_GID, &start) != 0) {
    failure = failed_outcome(errno);
  } else if (S_ISLNK(start.stx_mode)) {
    // ELOOP is what opening it with O_NOFOLLOW reports, but its text speaks
    // of a loop of links, which a link to a directory is not.
    failure = failed_outcome(ELOOP);
    failure.reason = "a symbolic link, which is not followed";
  } else if (!S_ISDIR(start.stx_mode)) {
    failure = failed_outcome(ENOTDIR);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// The whole measurement: the start, the identity it is read with, the walk.
template <class Observer>
filesize_t measure(const std::string& path, priv_state priv, size_t* file_count,
                   bool skip_multilink_files, std::optional<std::chrono::nanoseconds> time_budget,
                   WalkOutcome& outcome, Observer& observer) {
  std::optional<TimeBudget> budget;
  if (time_budget)
    budget = TimeBudget{observer.budget_clock(BudgetReading::start), *time_budget,
                        [&observer] { return observer.budget_clock(BudgetReading::look); }};
  if (file_count != nullptr) *file_count = 0;
  outcome = WalkOutcome();
  struct statx start;
  WalkOutcome start_failure;
  UniqueFd location(open_start(path, start, start_failure));
  if (location.get() < 0) {
    report_failure(path, std::move(start_failure), outcome);
    return 0;
  }
  std::optional<ThreadFsIdentity> owner;
  if (reads_as_owner(priv, start)) {
    owner.emplace(user_fs_identity(start.stx_uid, start.stx_gid));
    if (owner->error() != 0) {
      report_failure(path, failed_outcome(owner->error(), "cannot take the owner's identity"),
                     outcome);
      return 0;
    }
  }
  observer.found_start();
  int fd = openat(location.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    report_failure(path, failed_outcome(errno), outcome);
    return 0;
  }
  location.reset();
  TreeWalker walker(path, skip_multilink_files);
  if (budget) walker.limit_time(*budget);
  walker.walk(fd, start, observer);
  WalkOutcome walked = walker.outcome();
  if (walked.status == WALK_FAILED) {
    report_failure(path, std::move(walked), outcome);
    return 0;
  }
  outcome = std::move(walked);
  if (file_count != nullptr) *file_count = walker.entry_count();
  return walker.total();
}

// measure, and what it cost in time, into the outcome's cost.
template <class Observer>
filesize_t timed_measure(const std::string& path, priv_state priv, size_t* file_count,
                         bool skip_multilink_files,
                         std::optional<std::chrono::nanoseconds> time_budget, WalkOutcome& outcome,
                         Observer& observer) {
  CostTimer timer;
  filesize_t total =
      measure(path, priv, file_count, skip_multilink_files, time_budget, outcome, observer);
  timer.stop(outcome.cost);
  return total;
}

// ---- 6. The calling thread's last outcome.

void delete_outcome(void* outcome) { delete static_cast<WalkOutcome*>(outcome); }

// The outcome of the calling thread's last walk, made on the thread's first
// call and deleted when the thread ends. Held through a key rather than as a
// thread_local object: the C library ends the process when it cannot
// allocate the record that destroys a thread_local object at thread exit,
// where here running out of memory is a std::bad_alloc for the caller.
WalkOutcome& last_walk_outcome() {
  static pthread_key_t key;
  static const int key_error = pthread_key_create(&key, delete_outcome);
  if (key_error != 0)
    throw std::system_error(key_error, std::generic_category(), "pthread_key_create");
  if (void* held = pthread_getspecific(key)) return *static_cast<WalkOutcome*>(held);
  auto made = std::make_unique<WalkOutcome>();
  int error = pthread_setspecific(key, made.get());
  if (error == ENOMEM) throw std::bad_alloc();
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_setspecific");
  return *made.release();
}

}  // namespace

// ---- 7. The public interface.

Directory::Directory(const char* dirpath, priv_state priv) : path_(dirpath), priv_(priv) {}

Directory::~Directory() = default;

filesize_t Directory::GetDirectorySize(size_t* file_count, bool skip_multilink_files) {
  return GetDirectorySize(file_count, skip_multilink_files, nullptr);
}

filesize_t Directory::GetDirectorySize(size_t* file_count, bool skip_multilink_files,
                                       WalkOutcome* outcome) {
  WalkOutcome& last = last_walk_outcome();
  // Until the walk returns, the last walk is one that did not finish.
  last = WalkOutcome{};
  last.status = WALK_FAILED;
  last.reason = "the walk did not finish";
  NoObserver none;
  WalkOutcome walked;
  filesize_t total =
      timed_measure(path_, priv_, file_count, skip_multilink_files, time_budget_, walked, none);
  last = walked;
  if (outcome != nullptr) *outcome = std::move(walked);
  return total;
}

const WalkOutcome& Directory::LastWalkOutcome() { return last_walk_outcome(); }

std::chrono::nanoseconds DirectoryWalkObserver::budget_clock(BudgetReading reading) {
  return budget_clock_reading(reading);
}

filesize_t measure_directory_observed(const char* dirpath, priv_state priv, size_t* file_count,
                                      bool skip_multilink_files, DirectoryWalkObserver& observer,
                                      WalkOutcome* outcome,
                                      std::optional<std::chrono::nanoseconds> time_budget) {
  WalkOutcome walked;
  filesize_t total = timed_measure(std::string(dirpath), priv, file_count, skip_multilink_files,
                                   time_budget, walked, observer);
  if (outcome != nullptr) *outcome = std::move(walked);
  return total;
}
