// The directory walk itself, TreeWalker: an iterative depth-first walk over
// directory descriptors that keeps a fixed number of them open. Its loop is
// here; visiting and counting an entry, entering and leaving a directory,
// the notes and failures are in tree_walker.cpp, and the way back up when a
// level's descriptor was given up, with giving descriptors up when they run
// short, in way_back.cpp.
#ifndef TARVOK_UTILS_TREE_WALKER_H
#define TARVOK_UTILS_TREE_WALKER_H

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvok/directory.h"
#include "unique_fd.h"
#include "walk_clock.h"
#include "walk_progress.h"
#include "walk_records.h"
#include "walked_set.h"

namespace tarvok_walk {

// Walks a tree, or goes on with a walk begun earlier: its counts and place
// are a WalkProgress, which it takes over and hands back.
class TreeWalker : private WalkProgress {
 public:
  TreeWalker(const std::string& start_path, bool skip_multilink_files, WalkProgress progress = {})
      : WalkProgress(std::move(progress)),
        start_path_(start_path),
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

  // Going on with a walk that a slice paused: finds the level it stood in
  // by that level's file handle, below the starting directory's location
  // `start_location`. Only before the thread takes the owner's identity,
  // which has none of the capabilities that opening by a handle needs.
  void find_kept_level_by_handle(int start_location);
  // Walks everything below the directory open as `start_fd`, which the
  // walker takes over, and whose statx is `start`, or goes on with the walk
  // of its progress from where that stands; tells `observer` of every
  // directory it enters.
  template <class Observer>
  void walk(int start_fd, const struct statx& start, Observer& observer);
  // Stops the walk once `budget` is spent. A slice (`pause`) keeps its
  // place to go on from; otherwise the figures are a lower bound.
  void limit_time(const TimeBudget& budget, bool pause = false) {
    time_budget_ = budget;
    pauses_ = pause;
  }
  // The walk stopped for want of time before its end, and its progress
  // holds the place to go on from.
  bool stopped_early() const { return budget_spent_; }
  // The counts and place, handed back to go on with later.
  WalkProgress take_progress() { return std::move(static_cast<WalkProgress&>(*this)); }

  filesize_t total() const { return total_; }
  size_t entry_count() const { return count_; }
  // How the walk ended; once it has failed, the figures mean nothing.
  WalkOutcome outcome() const;

 private:
  ReadSlot& slot_of(size_t depth) {
    return depth == 0 ? slots_[0] : slots_[1 + (depth - 1) % kOpenLevels];
  }
  void begin(const struct statx& start);
  void go_on_from_kept_place(const struct statx& start);
  size_t come_back_to_kept_level(size_t level);
  int reopen_through_handle(size_t level);
  int reopen_by_path(size_t level);
  void keep_place();
  bool out_of_time(const ReadSlot& slot);
  bool time_is_spent(bool before_read, int dir_fd, const char* doing);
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
  size_t deepest_open_level();
  void find_way_back(size_t open, bool by_name_first);
  bool come_back_down(size_t open, bool by_name_first);
  int reopen_by_name(size_t depth);
  Reopening reopen_by_identity(size_t depth);
  void leave_rest_unwalked(size_t level, size_t depth, const Reopening& failed_back);
  int open_level(int dir_fd, const char* name, const Level& level, size_t keep, int& error);
  int placed_at_level(int fd, const Level& level, int& error);
  int open_directory(int dir_fd, const char* name, size_t keep);
  bool give_up_a_descriptor(size_t keep);
  void read_broke_off(int dir_fd, int error);
  std::string path_of(int dir_fd, const char* name) const;
  void note(int dir_fd, const char* name, const char* what, const char* reason);
  void fail(int dir_fd, const char* name, const char* what, int error);
  bool failed() const { return failure_.status == WALK_FAILED; }

  const std::string& start_path_;                // for the debug notes
  const bool skip_multilink_files_;              // leave out non-directories with several links
  std::array<ReadSlot, kOpenLevels + 1> slots_;  // [0]: the start; then one per level, in turn
  std::unique_ptr<char[]> buffers_;              // the slots' read buffers, in one block
  // Why the walk stopped, once it has.
  WalkOutcome failure_;
  std::optional<TimeBudget> time_budget_;  // none: the walk goes to the end
  bool budget_spent_ = false;              // the walk stopped for want of time
  bool pauses_ = false;                    // ... and keeps its place to go on from
  size_t steps_since_look_ = 0;            // since the clock was last looked at
  // A slice has taken a step (read entries, searched, come back to a
  // level): until it has, it does not pause, so that every slice takes the
  // walk further.
  bool stepped_in_slice_ = false;
  // The slice ran out while the walk was coming back down its path: the
  // deepest level it had opened again by then.
  std::optional<size_t> paused_at_level_;
  // The level the last slice stood in: coming back to it, or above it,
  // takes this slice no further.
  size_t kept_level_ = 0;
  // The kept level, found by its file handle as a location (O_PATH), and
  // the search left under way below it; both until the walk goes on.
  UniqueFd kept_level_location_;
  std::optional<KeptSearch> search_to_resume_;
  size_t directories_read_ = 0;  // opened to read, the start included
  size_t entries_stated_ = 0;    // statx calls on entries
  size_t way_back_opens_ = 0;    // opens to come back to a level
  size_t search_reads_ = 0;      // reads of a parent searched for a level
};

template <class Observer>
void TreeWalker::walk(int start_fd, const struct statx& start, Observer& observer) {
  slots_[0].fd = start_fd;
  ++directories_read_;
  if (levels_.empty())
    begin(start);
  else
    go_on_from_kept_place(start);
  while (!levels_.empty() && !failed() && !budget_spent_) {
    ReadSlot& slot = slot_of(levels_.size() - 1);
    if (out_of_time(slot)) break;
    DirEntry entry;
    stepped_in_slice_ = true;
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
  if (budget_spent_ && pauses_) keep_place();
}

}  // namespace tarvok_walk

#endif
