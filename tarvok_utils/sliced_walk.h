// One slice of a walk done in slices, and what the call that walked it
// returns: the figures of the last walk that ended, or, before any has, what
// the walk under way has counted so far.
#ifndef TARVOK_UTILS_SLICED_WALK_H
#define TARVOK_UTILS_SLICED_WALK_H

#include <chrono>
#include <cstddef>
#include <string>

#include "tarvok/directory.h"
#include "tarvok/tarvok_priv.h"
#include "walk_progress.h"

namespace tarvok_walk {

// Walks `path` for one slice of at most `slice` (and at least one read of
// a directory's entries), going on with the walk that `state` keeps, and
// returns the figures described in directory.h ("A walk in slices"); a
// walk begun counts the removed files that `job` holds first.
filesize_t walk_a_slice(const std::string& path, priv_state priv, bool skip_multilink_files,
                        std::chrono::nanoseconds slice, SlicedWalkState& state, size_t* file_count,
                        WalkOutcome& outcome, const JobProcesses& job);

}  // namespace tarvok_walk

#endif
