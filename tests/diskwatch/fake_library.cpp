// Definitions that replace tarvok_utils' Directory and dprintf and the C
// library's time() in the monitor test program, driven by FakeLibrary.
#include "fake_library.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// Null until the first call, then kept for the life of the program, so calls made during static
// initialisation or exit still find a double to record in.
FakeLibrary* the_fake = nullptr;

}  // namespace

FakeLibrary& fake_library() {
  if (the_fake == nullptr) the_fake = new FakeLibrary();
  return *the_fake;
}

// Assigns over the same object, so references from fake_library() stay valid. Reset with no
// Directory alive, or its destructor takes the fresh live count to -1.
void fake_library_reset() { fake_library() = FakeLibrary(); }

Directory::Directory(const char* dirpath, priv_state priv) : path_(dirpath), priv_(priv) {
  FakeLibrary& fake = fake_library();
  fake.events.push_back("construct");
  fake.dirpath = dirpath;
  fake.priv = priv;
  fake.clock += fake.constructor_seconds;
  // Throws before the count goes up, because no destructor runs for an object whose constructor
  // threw.
  if (fake.constructor_throws) throw FakeFailure{"constructor"};
  ++fake.live_directories;
}

Directory::~Directory() {
  FakeLibrary& fake = fake_library();
  fake.events.push_back("destroy");
  --fake.live_directories;
}

filesize_t Directory::GetDirectorySize(size_t* file_count, bool skip_multilink_files) {
  fake_library().outcome_asked = false;
  return GetDirectorySize(file_count, skip_multilink_files, nullptr);
}

filesize_t Directory::GetDirectorySize(size_t* file_count, bool skip_multilink_files,
                                       WalkOutcome* outcome) {
  FakeLibrary& fake = fake_library();
  fake.events.push_back("walk");
  fake.skip_multilink_files = skip_multilink_files;
  fake.time_budget = time_budget_;
  fake.sliced_walk = sliced_walk_;
  fake.walk_interval = walk_interval_;
  if (outcome != nullptr) fake.outcome_asked = true;
  fake.job_processes = job_processes_;
  // Counted before the scripted throw, so a failed walk uses up its size too.
  size_t walk = static_cast<size_t>(fake.walks++);
  fake.clock += fake.walk_seconds;
  if (fake.walk_throws) throw FakeFailure{"walk"};
  // An unset count leaves the caller's variable as it was, which shows whether the caller
  // initialised it.
  if (fake.count) *file_count = *fake.count;
  if (outcome != nullptr) *outcome = fake.outcome;
  // With sizes {10, 20}, three walks return 10, 20, 20. The script needs at least one size, as
  // size() - 1 wraps on an empty vector.
  return fake.sizes[std::min(walk, fake.sizes.size() - 1)];
}

void dprintf(DebugCategory category, const char* format, ...) {
  FakeLibrary& fake = fake_library();
  fake.events.push_back("log");
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fake.log_categories.push_back(category);
  fake.log_lines.push_back(line);
  if (fake.log_throws) throw FakeFailure{"log"};
}

// Replaces the C library's time(): calls from this program bind here.
extern "C" time_t time(time_t* reading) noexcept {
  FakeLibrary& fake = fake_library();
  fake.events.push_back("clock");
  if (reading != nullptr) *reading = fake.clock;
  return fake.clock;
}
