// A scriptable stand-in for the parts of tarvok_utils that the diskwatch
// module calls (Directory, dprintf) and for the wall clock, linked into the
// monitor tests in place of the real ones.
#ifndef TESTS_DISKWATCH_FAKE_LIBRARY_H
#define TESTS_DISKWATCH_FAKE_LIBRARY_H

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tarvok/directory.h"
#include "tarvok/tarvok_debug.h"
#include "tarvok/tarvok_priv.h"

// What a Directory double does when it is asked, and what it was asked.
struct FakeLibrary {
  // Script.
  time_t clock = 1'000'000;             // what time() returns now
  time_t constructor_seconds = 0;       // the clock moves this far while a Directory is built
  time_t walk_seconds = 0;              // and this far (possibly backwards) during a walk
  bool constructor_throws = false;      // the Directory constructor throws FakeFailure
  bool walk_throws = false;             // GetDirectorySize throws FakeFailure
  bool log_throws = false;              // dprintf throws FakeFailure
  std::vector<filesize_t> sizes = {0};  // what successive walks return (the last one repeats)
  std::optional<size_t> count = 0;      // what a walk stores as the count; unset: stores nothing
  WalkOutcome outcome;                  // what a walk asked for its outcome stores there

  // Record.
  std::vector<std::string> events;  // "construct", "clock", "walk", "log", "destroy", in order
  std::string dirpath;              // the path the last Directory was built from
  priv_state priv = _priv_state_threshold;  // the state it was built with
  bool skip_multilink_files = false;        // what the last walk was asked to skip
  int walks = 0;                            // walks started so far
  int live_directories = 0;                 // Directory objects built and not yet destroyed
  // The time budget of the Directory of the last walk.
  std::optional<std::chrono::nanoseconds> time_budget;
  // The walk in slices that the Directory of the last walk went on with.
  const SlicedWalk* sliced_walk = nullptr;
  // The walk interval of the Directory of the last walk.
  std::optional<std::chrono::nanoseconds> walk_interval;
  bool outcome_asked = false;  // the last walk was asked for its outcome
  // The job's processes that the Directory of the last walk was told.
  JobProcesses job_processes;
  std::vector<DebugCategory> log_categories;
  std::vector<std::string> log_lines;  // formatted, exactly as dprintf received them
};

// The exception the double throws when scripted to.
struct FakeFailure {
  std::string where;  // which call threw
};

// The one double, reset by fake_library_reset().
FakeLibrary& fake_library();
void fake_library_reset();

#endif
