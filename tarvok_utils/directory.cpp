// The directory walker's public interface, Directory and the observer seam,
// and the calling thread's last outcome. What a walk promises its callers is
// stated in tarvok/directory.h. The walk is in parts, each a file of its own:
//   walk_records.h  limits and records: an entry of a directory read, a
//                   directory being read, a level on the path from the start
//   walked_set.*    an inode's identity, and the sets of the directories walked
//                   and of the files with several links counted
//   walk_clock.h    the time budget's clock, the budget, what a walk cost
//   tree_walker.*   the walk: its loop, visiting and counting an entry,
//                   entering and leaving a directory, notes and failures
//   way_back.cpp    the way back up to a level whose descriptor was given up
//   measurement.*   the whole measurement: the start, the identity, timing
//   walk_progress.h what a walk done in slices keeps between its slices
//   sliced_walk.*   one slice of such a walk, and the figures a call returns
//   fs_identity.*   the owner's identity for a root host
//   held_files.*    the removed files that the job's processes hold
#include "tarvok/directory.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "directory_walk_observer.h"
#include "measurement.h"
#include "sliced_walk.h"
#include "walk_clock.h"

using tarvok_walk::budget_clock_reading;
using tarvok_walk::NoObserver;
using tarvok_walk::timed_measure;

namespace {

void delete_outcome(void* outcome) { delete static_cast<WalkOutcome*>(outcome); }

// The outcome of the calling thread's last walk, made on the thread's first
// call and deleted when the thread ends. Held through a key rather than as a
// thread_local object: the C library ends the process when it cannot
// allocate the record that destroys a thread_local object at thread exit,
// where here running out of memory is a std::bad_alloc for the caller.
WalkOutcome& last_walk_outcome() {
  static pthread_key_t key;
  static const int key_error = pthread_key_create(&key, delete_outcome);
  if (key_error != 0)
    throw std::system_error(key_error, std::generic_category(), "pthread_key_create");
  if (void* held = pthread_getspecific(key)) return *static_cast<WalkOutcome*>(held);
  auto made = std::make_unique<WalkOutcome>();
  int error = pthread_setspecific(key, made.get());
  if (error == ENOMEM) throw std::bad_alloc();
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_setspecific");
  return *made.release();
}

}  // namespace

Directory::Directory(const char* dirpath, priv_state priv) : path_(dirpath), priv_(priv) {}

Directory::~Directory() = default;

filesize_t Directory::GetDirectorySize(size_t* file_count, bool skip_multilink_files) {
  return GetDirectorySize(file_count, skip_multilink_files, nullptr);
}

filesize_t Directory::GetDirectorySize(size_t* file_count, bool skip_multilink_files,
                                       WalkOutcome* outcome) {
  WalkOutcome& last = last_walk_outcome();
  // Until the walk returns, the last walk is one that did not finish.
  last = WalkOutcome{};
  last.status = WALK_FAILED;
  last.reason = "the walk did not finish";
  WalkOutcome walked;
  filesize_t total;
  if (sliced_walk_ != nullptr || walk_interval_) {
    total = WalkASlice(file_count, skip_multilink_files, walked);
  } else {
    NoObserver none;
    total = timed_measure(path_, priv_, file_count, skip_multilink_files, time_budget_, walked,
                          none, nullptr, &job_processes_);
  }
  last = walked;
  if (outcome != nullptr) *outcome = std::move(walked);
  return total;
}

// One call of the kept walk: the SlicedWalk's, or with an interval and none
// set, this Directory's own, walked whole. A SlicedWalk's state is shared by
// its copies until one walks: that one takes a copy of its own first, so
// that copies go on apart.
filesize_t Directory::WalkASlice(size_t* file_count, bool skip_multilink_files,
                                 WalkOutcome& outcome) {
  SlicedWalk& kept = sliced_walk_ != nullptr ? *sliced_walk_ : whole_walks_;
  std::shared_ptr<tarvok_walk::SlicedWalkState>& state = kept.state_;
  if (!state)
    state = std::make_shared<tarvok_walk::SlicedWalkState>();
  else if (state.use_count() > 1)
    state = std::make_shared<tarvok_walk::SlicedWalkState>(*state);
  const tarvok_walk::KeptWalkCall call{priv_, skip_multilink_files, kept.slice_, walk_interval_,
                                       job_processes_};
  return tarvok_walk::walk_a_slice(path_, call, *state, file_count, outcome);
}

const WalkOutcome& Directory::LastWalkOutcome() { return last_walk_outcome(); }

std::chrono::nanoseconds DirectoryWalkObserver::budget_clock(BudgetReading reading) {
  return budget_clock_reading(reading);
}

filesize_t measure_directory_observed(const char* dirpath, priv_state priv, size_t* file_count,
                                      bool skip_multilink_files, DirectoryWalkObserver& observer,
                                      WalkOutcome* outcome,
                                      std::optional<std::chrono::nanoseconds> time_budget) {
  WalkOutcome walked;
  filesize_t total = timed_measure(std::string(dirpath), priv, file_count, skip_multilink_files,
                                   time_budget, walked, observer);
  if (outcome != nullptr) *outcome = std::move(walked);
  return total;
}
