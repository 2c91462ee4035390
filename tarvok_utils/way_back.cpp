// TreeWalker's way back up when a level's descriptor was given up: through
// "..", or down again from the nearest level still open, finding each level
// among its parent's entries by its identity; and giving up descriptors
// when they run short.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "tarvok/tarvok_debug.h"
#include "tree_walker.h"

namespace tarvok_walk {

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
// place is found as well; `by_name_first`, when a level has most likely not
// moved, first under the name the walk knew it by. A level that is no longer there, or cannot be
// reached again, is left with its rest unwalked, and the walk goes on in
// its parent.
void TreeWalker::find_way_back(bool by_name_first) {
  size_t depth = levels_.size() - 1;
  // The slots of the kOpenLevels deepest levels hold their own level's
  // descriptor or none: every deeper level has finished and closed its
  // own. When all of them hold none, so do all slots but the start's,
  // which stays open to the end of the walk.
  size_t open = depth;
  while (slot_of(open).fd < 0) --open;
  for (size_t level = open + 1; level <= depth; ++level) {
    if (by_name_first) {
      if (reopen_by_name(level) >= 0) continue;
      if (failed()) return;
    }
    Reopening back = reopen_by_identity(level);
    if (back.fd >= 0) continue;
    if (failed() || budget_spent_) return;
    leave_rest_unwalked(level, depth, back);
    levels_.resize(level);
    return;
  }
}

// Goes on with a walk kept between slices. The starting directory, open
// afresh, must be the one the walk began in; each level of the kept path is
// then opened again below it as on the way back, positioned where the walk
// left it. A start that is another directory now ends the walk: the tree it
// was counting is not there, and what it counted is a lower bound.
void TreeWalker::go_on_from_kept_place(const struct statx& start) {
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
  find_way_back(true);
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

}  // namespace tarvok_walk
