// TreeWalker, the directory walk: visiting an entry and counting it, entering
// and leaving a directory, and the notes and failures it records.
#include "tree_walker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "tarvok/tarvok_debug.h"

namespace tarvok_walk {

void TreeWalker::begin(const struct statx& start) {
  mount_id_known_ = (start.stx_mask & STATX_MNT_ID) != 0;
  mount_id_ = start.stx_mnt_id;
  walked_directories_.insert(identity_of(start));
  levels_.push_back(level_of(start, ""));
}

bool TreeWalker::out_of_time(const ReadSlot& slot) {
  return time_is_spent(slot.needs_read(), slot.fd, "ran out of time reading");
}

// Only with a budget is the clock looked at: before a read of a directory's
// entries (of one being walked, or of a parent searched for a level), and
// after every kStepsPerLook steps, so that a walk stops within a few dozen
// entries of its time, even in the middle of a directory's listing. A slice
// that has taken no step yet does not stop. A budget of 0 or less is spent
// at the first look. When it is spent, `doing` in the directory open as
// `dir_fd` is noted.
bool TreeWalker::time_is_spent(bool before_read, int dir_fd, const char* doing) {
  if (!time_budget_) return false;
  if (!before_read && ++steps_since_look_ < kStepsPerLook) return false;
  steps_since_look_ = 0;
  if (pauses_ && !stepped_in_slice_) return false;
  const TimeBudget& budget = *time_budget_;
  if (budget.length > std::chrono::nanoseconds::zero() &&
      budget.look() - budget.start < budget.length)
    return false;
  budget_spent_ = true;
  note(dir_fd, "", doing,
       pauses_ ? "the walk goes on from here in its next slice" : "the figures are a lower bound");
  return true;
}

WalkOutcome TreeWalker::outcome() const {
  // failure_ is still a default outcome unless the walk failed.
  WalkOutcome outcome = failure_;
  outcome.cost.directories_read = directories_read_;
  outcome.cost.entries_stated = entries_stated_;
  outcome.cost.way_back_opens = way_back_opens_;
  outcome.cost.search_reads = search_reads_;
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
  if (statx(fd, "", AT_EMPTY_PATH, kStatxMask, &st) != 0) {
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
// a file met with several names adds them at the first name only.
filesize_t TreeWalker::counted_bytes(const struct statx& st) {
  if (is_other_mount(st)) return 0;
  if (!S_ISDIR(st.stx_mode) && !first_sight_of_linked_inode(st)) return 0;
  return allocated_bytes(st);
}

// A file with several links is remembered to the end of the walk, not only
// until as many names as its link count said were met: a name given it
// during the walk, or one moved ahead of the walk, would count it again.
// A file met with one link is counted unless the walk has met it with
// several before: its other names were removed since.
bool TreeWalker::first_sight_of_linked_inode(const struct statx& st) {
  if (st.stx_nlink > 1) return linked_files_.insert(identity_of(st));
  return !linked_files_.contains(identity_of(st));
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
  // Its link count read again now that the listing is done: a subdirectory
  // that came in while it was read, where the listing had passed, came from
  // somewhere, maybe from where the walk has not been yet.
  struct statx now;
  std::uint64_t at_the_end = level.subdirectories_stated;
  if (statx(dir_fd, "", AT_EMPTY_PATH, STATX_NLINK, &now) == 0)
    at_the_end = subdirectories_by_link_count(now);
  const std::uint64_t said = std::max(level.subdirectories_stated, at_the_end);
  if (level.subdirectories_listed >= said) return;
  directories_moved_ += said - level.subdirectories_listed;
  note(dir_fd, "", "listed fewer subdirectories than its link count said in",
       "one left it, or came in where the listing had passed, during the walk");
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
  if (!parent_open && !failed()) find_way_back(deepest_open_level(), false);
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

// A D_FULLDEBUG line: what happened, to which path, and why. The path is
// looked up only for a line that is written: the kernel makes it a
// component at a time, which for a deep level takes longer than a slice.
void TreeWalker::note(int dir_fd, const char* name, const char* what, const char* reason) {
  if (!dprintf_would_write(D_FULLDEBUG)) return;
  dprintf(D_FULLDEBUG, "Directory: %s %s: %s\n", what, path_of(dir_fd, name).c_str(), reason);
}

// Stops the walk: doing `what` to `name` in the directory open as `dir_fd`
// failed for a reason that says nothing about the tree. The first reason
// is kept.
void TreeWalker::fail(int dir_fd, const char* name, const char* what, int error) {
  if (!failed()) failure_ = failed_outcome(error, std::string(what) + " " + path_of(dir_fd, name));
}

}  // namespace tarvok_walk
