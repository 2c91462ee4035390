// What a directory walk keeps between the slices of a walk done in slices:
// where it stands (the path of levels from the start, each with its name,
// identity and directory offset), what it has counted, the directories it
// has walked, the files with several links it has counted, and the level it
// had opened last with a handle to open it by (WalkProgress); and what a
// Directory's SlicedWalk holds besides: the walk under way, and the figures,
// number and start of the last walk that ended (SlicedWalkState). Plain values, and
// no descriptor: nothing of the tree is held open between two slices.
#ifndef TARVOK_UTILS_WALK_PROGRESS_H
#define TARVOK_UTILS_WALK_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "held_files.h"
#include "tarvok/directory.h"
#include "tarvok/tarvok_priv.h"
#include "walk_records.h"
#include "walked_set.h"

namespace tarvok_walk {

// A walk's counts and place, all that one slice hands to the next. A walk
// done in one call keeps them only while it runs.
struct WalkProgress {
  std::uint64_t mount_id_ = 0;   // the starting directory's mount
  bool mount_id_known_ = false;  // the kernel reported mount ids
  filesize_t total_ = 0;         // allocated bytes counted so far
  size_t count_ = 0;             // entries counted so far
  // The path from the start to the directory being read; empty before the
  // walk has begun and once it has ended.
  // A deque: a path of many thousand levels grows a block at a time, and
  // never moves the levels it holds, which would take one call milliseconds.
  std::deque<Level> levels_;
  // Every directory this walk has entered, so that one moved during the walk
  // to a place the walk reaches later is not walked again; keyed anew for
  // each walk.
  WalkedSet walked_directories_{WalkedSet::random_key()};
  // Every file this walk has met with several links, whose blocks it has
  // counted, so that none is counted again under another name, whatever
  // becomes of its names meanwhile; keyed anew for each walk.
  WalkedSet linked_files_{WalkedSet::random_key()};
  // Directories counted whose entries, or the rest of them, were left out.
  size_t directories_not_entered_ = 0;
  // Entries counted without their blocks.
  size_t entries_without_size_ = 0;
  // Directories seen to move during the walk: met again, gone between their
  // parent's listing and their opening, gone from their parent on the way
  // back, or missing from a listing by its link count.
  size_t directories_moved_ = 0;
  // Where the walk stands besides its path, once a slice has paused it.
  KeptPlace kept_place_;
  // The process may not open a directory by its file handle: this walk
  // makes no more handles, and comes back to its place by its path.
  bool handles_refused_ = false;
  // The removed files that the job's processes hold, counted before the
  // tree: where that count stands and what it has counted.
  HeldFiles held_files_;
};

// The figures of a kept walk that has ended.
struct FinishedWalk {
  filesize_t total = 0;
  size_t count = 0;
  WalkOutcome outcome;  // its status, lower-bound counts, number and span
  // What it was asked for: a call that asks otherwise does not rest.
  priv_state priv = PRIV_UNKNOWN;
  bool skip_multilink_files = false;
  // When its first slice began, on the monotonic clock.
  std::chrono::steady_clock::time_point began{};
};

// What a SlicedWalk keeps from one call to the next.
struct SlicedWalkState {
  // The walk under way, if any, with what it was asked for: a call that
  // asks otherwise begins a new walk.
  std::optional<WalkProgress> under_way;
  priv_state priv = PRIV_UNKNOWN;
  bool skip_multilink_files = false;
  WalkSpan span;  // the slices of the walk under way so far
  // When the walk under way began, on the monotonic clock.
  std::chrono::steady_clock::time_point began{};
  std::uint64_t walks_ended = 0;
  // The last walk that ended; none before the first has.
  std::optional<FinishedWalk> last_finished;
};

}  // namespace tarvok_walk

#endif
