// fleet_host: one host of many jobs, for bench/diskwatch_fleet.py. It keeps
// a ManualExecDirMonitor for each job directory and measures them in turn,
// round after round, as an event loop would, timing each call itself; it
// stops once every job has a whole figure, or when its time is up.
//
// Usage: fleet_host [-slice SECONDS] [-interval SECONDS] [-priv STATE]
//                   [-max-seconds SECONDS] [-swap DIR ELSEWHERE] [-no-handles]
//                   DIRECTORY...
// Without -slice and -interval each job is walked whole, once. -swap renames
// DIR to ELSEWHERE and makes an empty DIR in its place once a walk has read
// DIR's entries (seen through inotify), between that call and the next.
// -no-handles takes CAP_DAC_READ_SEARCH out of the host's effective
// capabilities, so that it comes back to a kept place as a host that may not
// open a directory by its handle does.
//
// Standard output, a line each:
//   call ROUND JOB WALL_NS CPU_NS STATUS WALK_NUMBER UNDER_WAY RESTED COUNT
//        DIRECTORIES_READ SEARCH_READS WAY_BACK_OPENS
//   round ROUND KEPT_BYTES DIRECTORIES_UNDER_WAY
//   swapped ROUND JOB
//   end whole|time-up
// WALL_NS is CLOCK_MONOTONIC and CPU_NS CLOCK_THREAD_CPUTIME_ID around the
// call. KEPT_BYTES is the heap in use after the round (mallinfo2: arena and
// mmapped blocks) less that before the first call: what the monitors keep
// between calls. DIRECTORIES_UNDER_WAY adds up, over the walks under way,
// the directories each has entered so far (its start, and in each call the
// directories read but the start, which every call opens again).
#include <linux/capability.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tarvok/diskwatch.h"
#include "tarvok/tarvok_priv.h"

namespace {

using std::chrono::nanoseconds;

constexpr const char* kUsage =
    "Usage: fleet_host [-slice SECONDS] [-interval SECONDS] [-priv STATE]\n"
    "                  [-max-seconds SECONDS] [-swap DIR ELSEWHERE] [-no-handles]\n"
    "                  DIRECTORY...\n";

struct Options {
  std::optional<nanoseconds> slice;
  std::optional<nanoseconds> interval;
  priv_state priv = PRIV_UNKNOWN;
  nanoseconds max_time = std::chrono::seconds(600);
  const char* swap_dir = nullptr;
  const char* swap_to = nullptr;
  bool no_handles = false;
  std::vector<const char*> directories;
};

struct Job {
  ManualExecDirMonitor monitor;
  std::uint64_t walk_number = 0;
  size_t directories_under_way = 0;  // read so far by the walk under way
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "fleet_host: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void system_error(const std::string& what) {
  std::fprintf(stderr, "fleet_host: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A positive decimal number of seconds, such as 0.005.
nanoseconds parse_seconds(const char* option, const char* text) {
  char* end = nullptr;
  errno = 0;
  double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !(seconds > 0) || seconds > 1e9)
    usage_error(std::string(option) + ": not a positive number of seconds: " + text);
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    int values = option == "-swap" ? 2 : 1;
    if (option[0] != '-') {
      options.directories.push_back(argv[i]);
      continue;
    }
    if (option == "-no-handles") {
      options.no_handles = true;
      continue;
    }
    if (i + values >= argc) usage_error(option + " needs a value");
    const char* value = argv[i + 1];
    if (option == "-slice") {
      options.slice = parse_seconds(argv[i], value);
    } else if (option == "-interval") {
      options.interval = parse_seconds(argv[i], value);
    } else if (option == "-max-seconds") {
      options.max_time = parse_seconds(argv[i], value);
    } else if (option == "-priv") {
      if (!parse_priv_state(value, options.priv))
        usage_error(std::string("-priv: no state ") + value);
    } else if (option == "-swap") {
      options.swap_dir = value;
      options.swap_to = argv[i + 2];
    } else {
      usage_error("unknown option " + option);
    }
    i += values;
  }
  if (options.directories.empty()) usage_error("no directory to measure");
  return options;
}

std::int64_t clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Heap bytes in use: the allocator's arena and the blocks it mapped apart.
long long heap_in_use() {
  struct mallinfo2 heap = mallinfo2();
  return static_cast<long long>(heap.uordblks + heap.hblkhd);
}

// Measures one job, timing the call from outside, and writes its record.
void measure(Job& job, size_t round, size_t index, priv_state priv) {
  std::int64_t wall_start = clock_ns(CLOCK_MONOTONIC);
  std::int64_t cpu_start = clock_ns(CLOCK_THREAD_CPUTIME_ID);
  DiskUsageReport report = job.monitor.GetDiskUsageReport(priv, false);
  std::int64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
  std::int64_t wall = clock_ns(CLOCK_MONOTONIC) - wall_start;

  const WalkOutcome& outcome = report.outcome;
  job.walk_number = outcome.walk_number;
  if (!outcome.under_way) {
    job.directories_under_way = 0;
  } else {
    if (outcome.under_way->slices == 1) job.directories_under_way = 1;  // begun by this call
    job.directories_under_way += outcome.cost.directories_read - 1;
  }
  std::printf("call %zu %zu %lld %lld %d %llu %d %d %zu %zu %zu %zu\n", round, index,
              static_cast<long long>(wall), static_cast<long long>(cpu), outcome.status,
              static_cast<unsigned long long>(outcome.walk_number), outcome.under_way ? 1 : 0,
              outcome.rested ? 1 : 0, report.usage.file_count, outcome.cost.directories_read,
              outcome.cost.search_reads, outcome.cost.way_back_opens);
}

// -swap: a watch on DIR's reads until it has been swapped.
struct Swap {
  const char* dir = nullptr;
  const char* elsewhere = nullptr;
  int watch = -1;  // inotify descriptor; -1 when not (or no longer) watching
};

Swap start_swap(const Options& options) {
  Swap swap{options.swap_dir, options.swap_to};
  if (swap.dir == nullptr) return swap;
  swap.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (swap.watch < 0) system_error("inotify_init1");
  if (inotify_add_watch(swap.watch, swap.dir, IN_ACCESS | IN_ONLYDIR) < 0)
    system_error(std::string("cannot watch ") + swap.dir);
  return swap;
}

// Whether a walk has read DIR or what is in it since the last look.
bool was_read(const Swap& swap) {
  alignas(inotify_event) char events[4096];
  ssize_t got = read(swap.watch, events, sizeof events);
  if (got < 0 && errno != EAGAIN) system_error("cannot read the inotify events");
  return got > 0;
}

// Once a walk has read DIR: renames it away and makes a new DIR, which the
// walk, standing below the old one, finds under its name at the next call.
void swap_if_read(Swap& swap, size_t round, size_t index) {
  if (swap.watch < 0 || !was_read(swap)) return;
  close(swap.watch);
  swap.watch = -1;
  if (rename(swap.dir, swap.elsewhere) != 0)
    system_error(std::string("cannot rename ") + swap.dir + " to " + swap.elsewhere);
  if (mkdir(swap.dir, 0755) != 0) system_error(std::string("cannot make ") + swap.dir);
  std::printf("swapped %zu %zu\n", round, index);
}

// Takes CAP_DAC_READ_SEARCH out of the effective set (pid 0: this thread,
// the one that walks).
void give_up_opening_by_handle() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) != 0) system_error("capget");
  sets[CAP_DAC_READ_SEARCH / 32].effective &= ~(1u << (CAP_DAC_READ_SEARCH % 32));
  if (syscall(SYS_capset, &header, sets) != 0) system_error("capset");
}

bool every_job_whole(const std::vector<Job>& jobs) {
  for (const Job& job : jobs)
    if (job.walk_number == 0) return false;
  return true;
}

// Round after round until every job has a whole figure (in one round when
// walks are not kept) or the time is up; returns how it ended.
const char* run_rounds(std::vector<Job>& jobs, const Options& options) {
  bool walks_kept = options.slice || options.interval;
  Swap swap = start_swap(options);
  long long heap_before = heap_in_use();
  std::int64_t deadline = clock_ns(CLOCK_MONOTONIC) + options.max_time.count();
  for (size_t round = 1;; ++round) {
    size_t directories_under_way = 0;
    for (size_t index = 0; index < jobs.size(); ++index) {
      measure(jobs[index], round, index, options.priv);
      swap_if_read(swap, round, index);
      directories_under_way += jobs[index].directories_under_way;
      if (clock_ns(CLOCK_MONOTONIC) > deadline) return "time-up";
    }
    std::printf("round %zu %lld %zu\n", round, heap_in_use() - heap_before, directories_under_way);
    if (!walks_kept || every_job_whole(jobs)) return "whole";
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  if (options.no_handles) give_up_opening_by_handle();
  // A buffer of its own, so that the records take no heap between calls.
  static char output_buffer[1 << 20];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);

  std::vector<Job> jobs;
  jobs.reserve(options.directories.size());
  for (const char* directory : options.directories) {
    jobs.push_back(Job{ManualExecDirMonitor(directory)});
    if (options.slice) jobs.back().monitor.SetWalkSlice(options.slice);
    if (options.interval) jobs.back().monitor.SetWalkInterval(options.interval);
  }
  std::printf("end %s\n", run_rounds(jobs, options));
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) system_error("write error");
  return 0;
}
