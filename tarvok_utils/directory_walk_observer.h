// A seam for testing the directory walker: lets a test act at a chosen
// moment of a walk, for example move a directory while the walk is below
// it, without racing the walk. Not part of the library's interface.
#ifndef TARVOK_UTILS_DIRECTORY_WALK_OBSERVER_H
#define TARVOK_UTILS_DIRECTORY_WALK_OBSERVER_H

#include <chrono>
#include <cstddef>
#include <optional>

#include "tarvok/directory.h"

// Which reading of a time budget's clock the walk takes: the one that
// starts the budget, once per walk, or a look (before a read of a
// directory, and every few dozen entries).
enum class BudgetReading { start, look };

// Told of each step of interest of one walk, on the walking thread.
class DirectoryWalkObserver {
 public:
  // The walk has just entered a directory `depth` levels below the starting
  // directory and has not read any of its entries yet.
  virtual void entered(size_t depth) = 0;
  // The walk has found the starting directory and holds it, but has not
  // opened it for reading yet.
  virtual void found_start() {}
  // The clock that a time budget is counted on; by default that of every
  // walk, the precise monotonic clock. A test may make time pass as it
  // likes.
  virtual std::chrono::nanoseconds budget_clock(BudgetReading reading);

 protected:
  ~DirectoryWalkObserver() = default;
};

// Measures `dirpath` exactly as Directory(dirpath, priv).GetDirectorySize
// does, telling `observer` of every step, with `time_budget` counted on the
// observer's clock, and stores how the walk ended through `outcome` unless
// it is null. GetDirectorySize itself is built without an observer and pays
// nothing for this seam.
filesize_t measure_directory_observed(
    const char* dirpath, priv_state priv, size_t* file_count, bool skip_multilink_files,
    DirectoryWalkObserver& observer, WalkOutcome* outcome = nullptr,
    std::optional<std::chrono::nanoseconds> time_budget = std::nullopt);

#endif
