// What a directory walk keeps between the slices of a walk done in slices:
// where it stands (the path of levels from the start, each with its name,
// identity and directory offset), what it has counted, the directories it
// has walked and the hard-linked files still to come (WalkProgress); and
// what a Directory's SlicedWalk holds besides: the walk under way and the
// figures of the last walk that ended (SlicedWalkState). Plain values, and
// no descriptor: nothing of the tree is held open between two slices.
#ifndef TARVOK_UTILS_WALK_PROGRESS_H
#define TARVOK_UTILS_WALK_PROGRESS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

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
  std::vector<Level> levels_;
  // Every directory this walk has entered, so that one moved during the walk
  // to a place the walk reaches later is not walked again; keyed anew for
  // each walk.
  WalkedSet walked_directories_{WalkedSet::random_key()};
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
  // The removed files that the job's processes hold, counted before the
  // tree: where that count stands and what it has counted.
  HeldFiles held_files_;
};

// The figures of a walk done in slices that has ended.
struct FinishedWalk {
  filesize_t total = 0;
  size_t count = 0;
  WalkOutcome outcome;  // its status, lower-bound counts and span
};

// What a SlicedWalk keeps from one call to the next.
struct SlicedWalkState {
  // The walk under way, if any, with what it was asked for: a call that
  // asks otherwise begins a new walk.
  std::optional<WalkProgress> under_way;
  priv_state priv = PRIV_UNKNOWN;
  bool skip_multilink_files = false;
  WalkSpan span;  // the slices of the walk under way so far
  // The last walk that ended; none before the first has.
  std::optional<FinishedWalk> last_finished;
};

}  // namespace tarvok_walk

#endif
