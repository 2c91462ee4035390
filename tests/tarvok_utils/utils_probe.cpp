// utils_probe: runs one operation of the utility library in a process of its
// own and prints what the caller got, for tests that make a system call of
// it fail (under strace) or its memory run out (with an allocator preloaded).
//
//   utils_probe walk DIRECTORY  measures the directory (PRIV_UNKNOWN) and
//       prints "figures TOTAL COUNT" and the call's outcome; or, when the
//       walk throws std::bad_alloc, "threw std::bad_alloc" and the thread's
//       LastWalkOutcome(). Then, for each descriptor that the walk left
//       open, "left open: PATH" (nothing when it left none). The walk's
//       debug notes go to standard error.
//   utils_probe slices DIRECTORY  the same, for a walk in slices of no
//       time (each reads the directory it stands in once), called until
//       it has ended or failed: "calls N", then the last call's figures
//       and outcome.
//   utils_probe config NAME     reads the configuration (TARVOK_CONFIG) and
//       prints "config read" or "config refused", then "NAME = VALUE" or
//       "NAME unset". D_ERROR lines go to standard error.
//
// A SIGUSR2, which a test has strace send during a chosen system call, makes
// it note the descriptors that a program started at that moment would
// inherit besides the standard three; at the end it prints them as
// "inheritable at the signal:" followed by their paths (nothing when none).
// A SIGUSR1 renames UTILS_PROBE_MOVE_FROM to UTILS_PROBE_MOVE_TO, as a job
// moving a directory at that very moment of the walk would.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tarvok/directory.h"
#include "tarvok/tarvok_config.h"
#include "tarvok/tarvok_debug.h"
#include "tarvok/tarvok_priv.h"

namespace {

// Descriptors looked at on SIGUSR2: far more than the probe ever holds.
constexpr int kHighestDescriptor = 1024;

// Filled by the signal handler, printed at the end.
char inheritable[16 * 1024];
size_t inheritable_length = 0;
volatile sig_atomic_t signalled = 0;

void append_inheritable(const char* text, size_t length) {
  if (inheritable_length + length > sizeof inheritable) return;
  std::memcpy(inheritable + inheritable_length, text, length);
  inheritable_length += length;
}

// "/proc/self/fd/FD" into `link`, without the C library's formatting,
// which a signal handler may not call.
void descriptor_link(int fd, char (&link)[32]) {
  constexpr char kPrefix[] = "/proc/self/fd/";
  std::memcpy(link, kPrefix, sizeof kPrefix);
  char digits[12];
  size_t count = 0;
  int rest = fd;
  do digits[count++] = static_cast<char>('0' + rest % 10);
  while ((rest /= 10) > 0);
  size_t at = sizeof kPrefix - 1;
  while (count > 0) link[at++] = digits[--count];
  link[at] = '\0';
}

// Only async-signal-safe calls: fcntl and readlink; and errno, which they
// set, is given back to the code that the signal interrupted.
void note_inheritable_descriptors(int) {
  const int interrupted_errno = errno;
  signalled = 1;
  for (int fd = 3; fd < kHighestDescriptor; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    char link[32];
    descriptor_link(fd, link);
    char target[PATH_MAX];
    ssize_t length = readlink(link, target, sizeof target);
    append_inheritable(" ", 1);
    if (length > 0) append_inheritable(target, static_cast<size_t>(length));
  }
  errno = interrupted_errno;
}

// What SIGUSR1 renames, from the environment.
const char* move_from = nullptr;
const char* move_to = nullptr;

// rename is async-signal-safe; errno is given back as it was.
void move_directory(int) {
  const int interrupted_errno = errno;
  if (move_from != nullptr && move_to != nullptr && rename(move_from, move_to) != 0)
      [[maybe_unused]]
    ssize_t said = write(STDERR_FILENO, "utils_probe: the move failed\n", 29);
  errno = interrupted_errno;
}

const char* status_name(WalkStatus status) {
  switch (status) {
    case WALK_COMPLETE: return "complete";
    case WALK_LOWER_BOUND: return "lower bound";
    case WALK_FAILED: return "failed";
  }
  return "?";
}

void print_outcome(const char* label, const WalkOutcome& outcome) {
  std::printf("%s %s: not entered %zu, without size %zu, error %d, reason \"%s\"\n", label,
              status_name(outcome.status), outcome.directories_not_entered,
              outcome.entries_without_size, outcome.error, outcome.reason.c_str());
}

// Which descriptors below kHighestDescriptor are open; no memory is
// allocated, for the runs whose allocator refuses it.
void note_open_descriptors(std::bitset<kHighestDescriptor>& open) {
  for (int fd = 0; fd < kHighestDescriptor; ++fd) open[fd] = fcntl(fd, F_GETFD) >= 0;
}

void print_descriptors_left_open(const std::bitset<kHighestDescriptor>& before) {
  std::bitset<kHighestDescriptor> after;
  note_open_descriptors(after);
  for (int fd = 0; fd < kHighestDescriptor; ++fd) {
    if (!after[fd] || before[fd]) continue;
    char link[32];
    descriptor_link(fd, link);
    char target[PATH_MAX];
    ssize_t length = readlink(link, target, sizeof target);
    std::printf("left open: %.*s\n", static_cast<int>(length > 0 ? length : 0), target);
  }
}

int walk(const char* directory, bool in_slices) {
  Directory dir(directory, PRIV_UNKNOWN);
  SlicedWalk sliced(std::chrono::nanoseconds::zero());
  if (in_slices) dir.SetSlicedWalk(&sliced);
  size_t count = 0;
  WalkOutcome outcome;
  std::bitset<kHighestDescriptor> open_before;
  note_open_descriptors(open_before);
  try {
    filesize_t total = 0;
    size_t calls = 0;
    do {
      total = dir.GetDirectorySize(&count, false, &outcome);
      ++calls;
    } while (outcome.walk_unfinished);
    if (in_slices) std::printf("calls %zu\n", calls);
    std::printf("figures %lld %zu\n", static_cast<long long>(total), count);
    print_outcome("outcome", outcome);
  } catch (const std::bad_alloc&) {
    std::printf("threw std::bad_alloc\n");
    print_outcome("last outcome", Directory::LastWalkOutcome());
  }
  print_descriptors_left_open(open_before);
  return 0;
}

int read_config(const char* name) {
  std::printf("config %s\n", config() ? "read" : "refused");
  const char* value = param(name);
  if (value != nullptr)
    std::printf("%s = %s\n", name, value);
  else
    std::printf("%s unset\n", name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action = {};
  action.sa_handler = note_inheritable_descriptors;
  sigaction(SIGUSR2, &action, nullptr);
  move_from = std::getenv("UTILS_PROBE_MOVE_FROM");
  move_to = std::getenv("UTILS_PROBE_MOVE_TO");
  struct sigaction move = {};
  move.sa_handler = move_directory;
  sigaction(SIGUSR1, &move, nullptr);
  int status = 2;
  const bool in_slices = argc == 3 && std::strcmp(argv[1], "slices") == 0;
  if (argc == 3 && (in_slices || std::strcmp(argv[1], "walk") == 0)) {
    // The walk's notes of what it left out, and why, are debug lines.
    dprintf_config_tool("utils_probe", "D_ERROR D_FULLDEBUG", nullptr);
    status = walk(argv[2], in_slices);
  } else if (argc == 3 && std::strcmp(argv[1], "config") == 0) {
    dprintf_config_tool("utils_probe", "D_ERROR", nullptr);
    status = read_config(argv[2]);
  } else {
    std::fprintf(stderr, "usage: utils_probe walk|slices DIRECTORY | config NAME\n");
  }
  if (signalled)
    std::printf("inheritable at the signal:%.*s\n", static_cast<int>(inheritable_length),
                inheritable);
  return status;
}
