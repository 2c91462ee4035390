// TreeWalker's way back up when a level's descriptor was given up: through
// "..", or down again from the nearest level still open, finding each level
// among its parent's entries by its identity; giving up descriptors when
// they run short; and a walk in slices keeping its place, and coming back to
// it, by a file handle, by its path or level by level.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvok/tarvok_debug.h"
#include "tree_walker.h"
#include "unique_fd.h"

namespace tarvok_walk {

bool TreeWalker::reopen_parent(int child_fd, size_t parent_depth) {
  int unused_error;
  int fd = open_level(child_fd, "..", levels_[parent_depth], parent_depth + 1, unused_error);
  if (fd < 0) return false;
  slot_of(parent_depth).start(fd);
  return true;
}

// The deepest level whose descriptor is open. The slots of the kOpenLevels
// deepest levels hold their own level's descriptor or none: every deeper
// level has finished and closed its own. When all of them hold none, so do
// all slots but the start's, which stays open to the end of the walk.
size_t TreeWalker::deepest_open_level() {
  size_t open = levels_.size() - 1;
  while (slot_of(open).fd < 0) --open;
  return open;
}

// The way back through ".." is lost: the directory just finished, or one
// above it, moved during the walk, or cannot be opened again that way. Comes
// down again from level `open`, the deepest that is open, finding each level
// among its parent's entries by its identity, so that a level renamed in
// place is found as well; `by_name_first`, when a level has most likely not
// moved, first under the name the walk knew it by. A level that is no longer
// there, or cannot be reached again, is left with its rest unwalked, and the
// walk goes on in its parent. Each level come back to is a step of a slice,
// which may run out on this way down: the walk then keeps the level it has
// reached, and the next slice comes down on from there.
void TreeWalker::find_way_back(size_t open, bool by_name_first) {
  // A search kept from the last slice serves only the way down it was on.
  if (!come_back_down(open, by_name_first)) search_to_resume_.reset();
}

// find_way_back's way down; true when the slice ran out on it.
bool TreeWalker::come_back_down(size_t open, bool by_name_first) {
  size_t depth = levels_.size() - 1;
  for (size_t level = open + 1; level <= depth; ++level) {
    if (time_is_spent(false, slot_of(level - 1).fd, "ran out of time coming back below")) {
      paused_at_level_ = level - 1;
      return true;
    }
    // Coming back to a level the last slice had opened already only
    // retraces its steps.
    const bool new_ground = level > kept_level_;
    if (by_name_first) {
      if (reopen_by_name(level) >= 0) {
        stepped_in_slice_ |= new_ground;
        continue;
      }
      if (failed()) return false;
    }
    Reopening back = reopen_by_identity(level);
    if (back.fd >= 0) {
      stepped_in_slice_ |= new_ground;
      continue;
    }
    if (failed()) return false;
    if (budget_spent_) {
      paused_at_level_ = level - 1;
      return true;
    }
    leave_rest_unwalked(level, depth, back);
    levels_.resize(level);
    return false;
  }
  return false;
}

// Goes on with a walk kept between slices. The starting directory, open
// afresh, must be the one the walk began in; the level the walk had opened
// last is then opened again (by its handle, by its path, or level by level
// as on the way back), positioned where the walk left it, and the walk comes
// down on from there to the level it stood in. A start that is another
// directory now ends the walk: the tree it was counting is not there, and
// what it counted is a lower bound.
void TreeWalker::go_on_from_kept_place(const struct statx& start) {
  KeptPlace kept = std::exchange(kept_place_, KeptPlace{});
  int start_fd = slots_[0].fd;
  if (identity_of(start) != levels_[0].id) {
    ++directories_moved_;
    note(start_fd, "", "did not go on with the walk of",
         "it is another directory than the one the walk began in");
    levels_.clear();
    return;
  }
  if (lseek(start_fd, levels_[0].resume_offset, SEEK_SET) < 0) {
    read_broke_off(start_fd, errno);
    directories_not_entered_ += levels_.size() - 1;
    levels_.clear();
    return;
  }
  search_to_resume_ = std::move(kept.search);
  kept_level_ = kept.level;
  find_way_back(come_back_to_kept_level(kept.level), true);
}

// Opens again level `level`, which the walk had opened last, without the
// levels above it (the walk opens those through ".." when it comes back up
// to them): through the location its handle found, else by its path from
// the start. The level reached: that one, or the start when neither way
// found it there.
size_t TreeWalker::come_back_to_kept_level(size_t level) {
  if (level == 0) return 0;
  int fd = reopen_through_handle(level);
  if (fd < 0) fd = reopen_by_path(level);
  if (fd < 0) return 0;
  slot_of(level).start(fd);
  return level;
}

// The kept level opened to read from the location its handle found, by the
// reading identity: only where that identity may read it.
int TreeWalker::reopen_through_handle(size_t level) {
  UniqueFd location(kept_level_location_.release());
  if (location.get() < 0) return -1;
  int fd = openat(location.get(), ".", kOpenDirectoryFlags);
  if (fd < 0) return -1;
  int unused_error;
  return placed_at_level(fd, levels_[level], unused_error);
}

// Level `level` opened by its path from the start: the names the walk knows
// its levels by, in one openat2 for each PATH_MAX of them, that neither
// leaves the directory it begins in, nor follows a symbolic link, nor
// crosses into another mount. One call where the tree has not changed,
// however deep; the kernel still looks up each name, some half a
// microsecond a level.
int TreeWalker::reopen_by_path(size_t level) {
  UniqueFd reached;
  int dir_fd = slots_[0].fd;
  for (size_t first = 1; first <= level;) {
    std::string path = levels_[first].name;
    size_t last = first;
    while (last < level && path.size() + 1 + levels_[last + 1].name.size() < PATH_MAX)
      path.append("/").append(levels_[++last].name);
    struct open_how how {};
    how.flags = last == level ? kOpenDirectoryFlags : O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    ++way_back_opens_;
    int fd = static_cast<int>(syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how));
    if (fd < 0) return -1;
    reached.reset(fd);
    dir_fd = fd;
    first = last + 1;
  }
  int unused_error;
  return placed_at_level(reached.release(), levels_[level], unused_error);
}

void TreeWalker::find_kept_level_by_handle(int start_location) {
  const FileHandle& handle = kept_place_.handle;
  if (handle.bytes.empty() || handles_refused_) return;
  // open_by_handle_at takes the mount from a descriptor that is no location.
  UniqueFd mount(openat(start_location, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (mount.get() < 0) return;
  std::vector<unsigned char> buffer(sizeof(struct file_handle) + handle.bytes.size());
  auto* file_handle = reinterpret_cast<struct file_handle*>(buffer.data());
  file_handle->handle_bytes = static_cast<unsigned>(handle.bytes.size());
  file_handle->handle_type = handle.type;
  std::memcpy(file_handle->f_handle, handle.bytes.data(), handle.bytes.size());
  ++way_back_opens_;
  int fd = open_by_handle_at(mount.get(), file_handle, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EPERM) handles_refused_ = true;
  kept_level_location_.reset(fd);
}

namespace {

// A handle of the directory open as `fd`, or none where the file system
// gives none.
FileHandle handle_of(int fd) {
  alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  auto* file_handle = reinterpret_cast<struct file_handle*>(buffer);
  file_handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id;
  if (name_to_handle_at(fd, "", file_handle, &mount_id, AT_EMPTY_PATH) != 0) return {};
  return {file_handle->handle_type,
          std::vector<unsigned char>(file_handle->f_handle,
                                     file_handle->f_handle + file_handle->handle_bytes)};
}

}  // namespace

// The slice ran out: what the next needs to go on besides the path, the
// level to open again first, its handle, and the search for the level below
// it that was under way.
void TreeWalker::keep_place() {
  const size_t level = paused_at_level_.value_or(levels_.size() - 1);
  kept_place_.level = level;
  kept_place_.search = std::move(search_to_resume_);
  if (level > 0 && !handles_refused_) kept_place_.handle = handle_of(slot_of(level).fd);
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

// Opens level `depth` again below its parent, which is open, under the name
// the walk knew it by: one openat and one statx where it has not moved.
// Its descriptor, or -1 when that name holds another directory now, or none
// that the walk can open (searching the parent tells which).
int TreeWalker::reopen_by_name(size_t depth) {
  ReadSlot& slot = slot_of(depth);
  // As in descend, the level kOpenLevels above gives up its descriptor.
  if (slot.fd >= 0) close(slot.fd);
  slot.fd = -1;
  const Level& wanted = levels_[depth];
  int unused_error;
  int fd = open_level(slot_of(depth - 1).fd, wanted.name.c_str(), wanted, depth - 1, unused_error);
  if (fd >= 0) slot.start(fd);
  return fd;
}

// Opens level `depth` again below its parent, which is open. The parent is
// searched through its own descriptor and put back where it was. Every
// entry searched past is a step of a slice: when the slice runs out, the
// search is kept to go on with, where it stopped, in the next.
Reopening TreeWalker::reopen_by_identity(size_t depth) {
  ReadSlot& parent = slot_of(depth - 1);
  ReadSlot& slot = slot_of(depth);
  // As in descend, the level kOpenLevels above gives up its descriptor (and
  // its buffer, which the search reads into).
  if (slot.fd >= 0) close(slot.fd);
  slot.fd = -1;
  std::optional<KeptSearch> kept;
  if (search_to_resume_ && search_to_resume_->level == depth)
    kept = std::exchange(search_to_resume_, std::nullopt);
  Reopening back = kept ? kept->failed : Reopening{};
  off_t searched_to = kept ? kept->offset : 0;
  off_t parent_offset = lseek(parent.fd, 0, SEEK_CUR);
  if (parent_offset < 0 || lseek(parent.fd, searched_to, SEEK_SET) < 0) {
    back = {-1, errno, ""};
    return back;
  }
  Level& wanted = levels_[depth];
  ReadSlot search;
  search.buffer = slot.buffer;
  search.start(parent.fd);
  DirEntry entry;
  while (back.fd < 0 && !failed() &&
         !time_is_spent(search.needs_read(), parent.fd, "ran out of time searching")) {
    if (search.needs_read()) ++search_reads_;
    if (!next_entry(search, entry)) break;
    stepped_in_slice_ = true;
    searched_to = entry.next_offset;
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
  if (back.fd < 0 && budget_spent_ && pauses_) search_to_resume_ = {depth, searched_to, back};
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
  ++way_back_opens_;
  int fd = open_directory(dir_fd, name, keep);
  if (fd < 0) {
    error = errno;
    if (is_shortage(error)) fail(dir_fd, name, "cannot open directory", error);
    return -1;
  }
  fd = placed_at_level(fd, level, error);
  if (fd < 0 && is_shortage(error)) fail(dir_fd, name, "cannot open directory", error);
  return fd;
}

// `fd` when the directory open as it is the one that `level` stands for,
// positioned where the walk left it. Otherwise closes it and returns -1,
// with `error` 0 when it is another directory, or the system's reason why
// it could not be stat'ed or positioned.
int TreeWalker::placed_at_level(int fd, const Level& level, int& error) {
  error = 0;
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

}  // namespace tarvok_walk
