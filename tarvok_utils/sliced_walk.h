// One call of a kept walk (in slices, or whole at an interval), and what it
// returns: the figures of the last walk that ended, or, before any has,
// what the walk under way has counted so far; or, while the walk interval
// has not passed, the last figures at once.
#ifndef TARVOK_UTILS_SLICED_WALK_H
#define TARVOK_UTILS_SLICED_WALK_H

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "tarvok/directory.h"
#include "tarvok/tarvok_priv.h"
#include "walk_progress.h"

namespace tarvok_walk {

// What a call of a kept walk is asked for.
struct KeptWalkCall {
  priv_state priv;
  bool skip_multilink_files;
  // Each call walks for at most this long (and takes at least one step);
  // nanoseconds::max(): each walk is whole.
  std::chrono::nanoseconds slice;
  // Walks begin at most once per this long; none: whenever none is under way.
  std::optional<std::chrono::nanoseconds> interval;
  // The job's processes, whose removed files a walk begun counts first.
  const JobProcesses& job;
};

// Walks `path` for one slice, going on with the walk that `state` keeps (or
// rests, or begins one), and returns the figures described in directory.h
// ("A walk in slices", "Rest between walks").
filesize_t walk_a_slice(const std::string& path, const KeptWalkCall& call, SlicedWalkState& state,
                        size_t* file_count, WalkOutcome& outcome);

}  // namespace tarvok_walk

#endif
