// diskwatch_host: a small host program for the diskwatch module. It measures
// one directory with ManualExecDirMonitor::GetDiskUsageReport, which tells
// how that walk ended too, and prints what it found; used by the
// demonstration, the tests and the benchmarks.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "out_of_memory.h"
#include "program_name.h"
#include "standard_streams.h"
#include "tarvok/directory.h"
#include "tarvok/diskwatch.h"
#include "tarvok/match_prefix.h"
#include "tarvok/tarvok_debug.h"
#include "tarvok/tarvok_priv.h"

namespace {

// What the command line asked for.
struct HostOptions {
  const char* directory = nullptr;  // the directory to measure
  priv_state priv = PRIV_UNKNOWN;   // the privilege state passed to the walk
  bool skip_multilink = false;      // leave out files with several hard links
  long repeat = 1;                  // how many times at most to measure
  bool debug = false;               // log D_FULLDEBUG lines to standard error
  // How long each walk may take, and that as it was given, for the message
  // that says it ran out.
  std::optional<std::chrono::nanoseconds> budget;
  const char* budget_text = nullptr;
  // Walk in slices of this long each, printing every call's figures.
  std::optional<std::chrono::nanoseconds> slice;
  // Begin walks at most this often, printing every call's figures.
  std::optional<std::chrono::nanoseconds> interval;
  bool cost = false;  // print what the last walk cost
  // Walks are kept between calls, and every call is printed.
  bool keeps_walks() const { return slice.has_value() || interval.has_value(); }
  // The job's processes, whose removed files below the directory are
  // counted too; none when empty.
  JobProcesses job;
};

// The valid names, for a message.
std::string priv_names() {
  std::string names;
  for (unsigned state = 0; state < _priv_state_threshold; ++state)
    names +=
        (names.empty() ? "" : ", ") + std::string(priv_state_name(static_cast<priv_state>(state)));
  return names;
}

// `text` broken at its spaces into lines of at most `width` characters,
// each after `indent`, ending in a newline.
std::string wrapped(const std::string& text, const std::string& indent, size_t width) {
  std::string lines;
  std::string line;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(begin, end - begin);
    if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
      lines += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    begin = end + 1;
  }
  return lines + indent + line + "\n";
}

// Columns of the usage text.
constexpr size_t kUsageWidth = 79;
constexpr const char* kOptionTextIndent = "                  ";

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: diskwatch_host [options] DIRECTORY\n"
               "  -priv STATE     privilege state to read the tree under, one of\n"
               "%s"
               "%s(default %s)\n"
               "  -skipmultilink  leave out files that have more than one hard link\n"
               "  -repeat N       measure N times (for timing); the last figures are printed\n"
               "  -budget SECONDS stop a walk after SECONDS (such as 0.5) of wall-clock time;\n"
               "                  the figures are then a lower bound, said on standard error\n"
               "  -slice SECONDS  walk in slices of at most SECONDS each, one a measurement,\n"
               "                  going on where the last stopped; each measurement prints\n"
               "                  its figures: the last whole walk's, or before one has\n"
               "                  ended a lower bound (with -repeat; not with -budget)\n"
               "  -interval SECONDS\n"
               "                  begin walks at most once per SECONDS: until then, a\n"
               "                  measurement after a walk has ended gives that walk's\n"
               "                  figures without reading the tree; each measurement\n"
               "                  prints its figures (with -repeat; not with -budget)\n"
               "  -cost           also print what the last walk cost: wall_seconds,\n"
               "                  cpu_seconds, directories_read, entries_stated,\n"
               "                  way_back_opens and search_reads (and job_files_stated\n"
               "                  with -cgroup or -pid)\n"
               "  -cgroup PATH    also count the removed files below DIRECTORY that the\n"
               "                  processes of the cgroup directory PATH (and of the cgroups\n"
               "                  below it) hold open or mapped: \"held_unlinked_bytes BYTES\"\n"
               "                  and \"held_unlinked_files N\" follow the figures\n"
               "  -pid PID[,PID...]  the same for these processes (with -cgroup, for both)\n"
               "  -debug          log walk details (D_FULLDEBUG) to standard error\n"
               "  -help           print this text\n"
               "  -version        print the version\n"
               "Prints \"execute_size BYTES\" and \"file_count N\". A directory that cannot\n"
               "be measured (missing, unreadable, not a directory, a symbolic link) is\n"
               "reported on standard error instead, with exit status 1.\n",
               wrapped(priv_names(), kOptionTextIndent, kUsageWidth).c_str(), kOptionTextIndent,
               priv_state_name(HostOptions{}.priv));
}

// What the numbers on the command line are written in: strtol and strtod by
// themselves would also take leading blanks, a sign, hexadecimal and more.
constexpr const char* kDigits = "0123456789";

// A positive decimal number that fits a long, in digits alone.
bool parse_repeat(const char* text, long& repeat) {
  if (*text == '\0' || text[std::strspn(text, kDigits)] != '\0') return false;
  errno = 0;
  repeat = std::strtol(text, nullptr, 10);
  return errno == 0 && repeat > 0;
}

// A budget longer than this many seconds (some 285 years) is none in
// practice; it is kept within the range of a count of nanoseconds.
constexpr double kLongestBudgetSeconds = 9e9;
// A budget is kept in whole nanoseconds, so one is the smallest.
constexpr double kShortestBudgetSeconds = 1e-9;

// How a budget on the command line was read.
enum class BudgetText {
  kTaken,         // a budget of a nanosecond or more
  kNotPositive,   // not a positive decimal number
  kUnderSmallest  // positive, but under a nanosecond
};

// A positive decimal number of seconds ("2", "0.25"), rounded up to whole
// nanoseconds so that a positive budget stays positive. Its digits tell
// whether it is positive: strtod takes one below its own range for 0.
BudgetText parse_budget(const char* text, std::chrono::nanoseconds& budget) {
  size_t digits = std::strspn(text, kDigits);
  const char* rest = text + digits;
  if (*rest == '.') {
    size_t fraction = std::strspn(rest + 1, kDigits);
    digits += fraction;
    rest += 1 + fraction;
  }
  // Digits and at most one point: positive when a digit is not 0.
  if (digits == 0 || *rest != '\0' || text[std::strspn(text, "0.")] == '\0')
    return BudgetText::kNotPositive;
  double seconds = std::strtod(text, nullptr);
  if (seconds < kShortestBudgetSeconds) return BudgetText::kUnderSmallest;
  budget =
      seconds >= kLongestBudgetSeconds
          ? std::chrono::nanoseconds::max()
          : std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  return BudgetText::kTaken;
}

// The value of -budget or -slice (`option`), a time: false, said, when
// there is none or it is not one that a walk can keep.
bool read_seconds(const char* option, const char* value,
                  std::optional<std::chrono::nanoseconds>& seconds) {
  std::chrono::nanoseconds read{};
  const BudgetText text = value == nullptr ? BudgetText::kNotPositive : parse_budget(value, read);
  if (text == BudgetText::kUnderSmallest) {
    std::fprintf(stderr,
                 "%s: -%s is under a nanosecond (0.000000001), the smallest %s a walk can keep\n",
                 program_name(), option, option);
    return false;
  }
  if (text != BudgetText::kTaken) {
    std::fprintf(stderr, "%s: -%s needs a positive decimal number of seconds, such as 0.5\n",
                 program_name(), option);
    return false;
  }
  seconds = read;
  return true;
}

// A list of process IDs, such as "12,345": positive decimal numbers that fit
// a pid_t, in digits alone, split by commas; added to `pids`.
bool parse_pids(const char* text, std::vector<pid_t>& pids) {
  std::vector<pid_t> read;
  const char* at = text;
  for (;;) {
    size_t digits = std::strspn(at, kDigits);
    if (digits == 0 || (at[digits] != ',' && at[digits] != '\0')) return false;
    errno = 0;
    long pid = std::strtol(at, nullptr, 10);
    if (errno != 0 || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    read.push_back(static_cast<pid_t>(pid));
    at += digits;
    if (*at == '\0') break;
    ++at;
  }
  pids.insert(pids.end(), read.begin(), read.end());
  return true;
}

// Fills `options`; returns 0 to go on, -1 to end with status 0 (help or version
// printed), else the exit status to end with.
int parse_command_line(int argc, char** argv, HostOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (is_dash_arg_prefix(arg, "help", 1)) {
      usage(stdout);
      return -1;
    } else if (is_dash_arg_prefix(arg, "version", 7)) {
      std::printf("diskwatch_host (Tarvok) %s\n", TARVOK_VERSION);
      return -1;
    } else if (is_dash_arg_prefix(arg, "priv", 1)) {
      if (value == nullptr || !parse_priv_state(value, options.priv)) {
        std::fprintf(stderr, "%s: -priv needs a privilege state name: %s\n", program_name(),
                     priv_names().c_str());
        return 1;
      }
      ++i;
    } else if (is_dash_arg_prefix(arg, "repeat", 3)) {
      if (value == nullptr || !parse_repeat(value, options.repeat)) {
        std::fprintf(stderr, "%s: -repeat needs a positive number\n", program_name());
        return 1;
      }
      ++i;
    } else if (is_dash_arg_prefix(arg, "budget", 2)) {
      if (!read_seconds("budget", value, options.budget)) return 1;
      options.budget_text = value;
      ++i;
    } else if (is_dash_arg_prefix(arg, "slice", 2)) {
      if (!read_seconds("slice", value, options.slice)) return 1;
      ++i;
    } else if (is_dash_arg_prefix(arg, "interval", 1)) {
      if (!read_seconds("interval", value, options.interval)) return 1;
      ++i;
    } else if (is_dash_arg_prefix(arg, "cgroup", 2)) {
      if (value == nullptr || *value == '\0' || !options.job.cgroup.empty()) {
        std::fprintf(stderr, "%s: -cgroup needs a cgroup directory, and is given once\n",
                     program_name());
        return 1;
      }
      options.job.cgroup = value;
      ++i;
    } else if (is_dash_arg_prefix(arg, "pid", 2)) {
      if (value == nullptr || !parse_pids(value, options.job.pids)) {
        std::fprintf(stderr, "%s: -pid needs process IDs, such as 1234 or 1234,5678\n",
                     program_name());
        return 1;
      }
      ++i;
    } else if (is_dash_arg_prefix(arg, "cost", 2)) {
      options.cost = true;
    } else if (is_dash_arg_prefix(arg, "skipmultilink", 2)) {
      options.skip_multilink = true;
    } else if (is_dash_arg_prefix(arg, "debug", 1)) {
      options.debug = true;
    } else if (arg[0] == '-' || options.directory != nullptr) {
      std::fprintf(stderr, "%s: unexpected argument \"%s\"\n", program_name(), arg);
      usage(stderr);
      return 1;
    } else {
      options.directory = arg;
    }
  }
  if (options.slice && options.budget) {
    std::fprintf(stderr, "%s: -slice and -budget bound a walk each their own way: give one\n",
                 program_name());
    return 1;
  }
  if (options.interval && options.budget) {
    std::fprintf(stderr, "%s: -budget bounds a walk that is not kept, as -interval keeps it\n",
                 program_name());
    return 1;
  }
  if (options.directory != nullptr) return 0;
  usage(stderr);
  return 1;
}

// What a walk cost, in the figures' own form: one name and value a line;
// with the job's processes, the statx calls on their files too.
void print_cost(const WalkCost& cost, const JobProcesses& job) {
  using Seconds = std::chrono::duration<double>;
  std::printf(
      "wall_seconds %.6f\ncpu_seconds %.6f\ndirectories_read %zu\nentries_stated %zu\n"
      "way_back_opens %zu\nsearch_reads %zu\n",
      Seconds(cost.wall).count(), Seconds(cost.thread_cpu).count(), cost.directories_read,
      cost.entries_stated, cost.way_back_opens, cost.search_reads);
  if (!job.empty()) std::printf("job_files_stated %zu\n", cost.job_files_stated);
}

// The figures of a measurement: the tree's, then, with the job's
// processes, the removed files they hold.
void print_figures(const DiskUsage& usage, const WalkOutcome& outcome, const JobProcesses& job) {
  std::printf("execute_size %lld\nfile_count %zu\n", static_cast<long long>(usage.execute_size),
              usage.file_count);
  if (!job.empty())
    std::printf("held_unlinked_bytes %lld\nheld_unlinked_files %zu\n",
                static_cast<long long>(outcome.held_unlinked_bytes), outcome.held_unlinked_files);
}

// A point of the real-time clock as UTC in ISO 8601 ("2026-12-18T03:20:01Z").
std::string utc_text(std::chrono::system_clock::time_point when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm utc {};
  char text[sizeof "YYYY-MM-DDTHH:MM:SSZ" + 8];
  if (gmtime_r(&seconds, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
    return std::to_string(seconds) + " s since 1970";
  return text;
}

// "1 slice", "3 slices".
std::string slices_text(size_t slices) {
  return std::to_string(slices) + (slices == 1 ? " slice" : " slices");
}

// One measurement of a kept walk: its figures and what they are, the last
// whole walk's (with what a later walk under way has counted so far, or
// that the call rested) or those of the first walk, under way.
void print_kept_walk_call(long call, const DiskUsage& usage, const WalkOutcome& outcome,
                          const HostOptions& options) {
  using Seconds = std::chrono::duration<double>;
  std::printf("call %ld\n", call);
  print_figures(usage, outcome, options.job);
  if (outcome.walk_unfinished) {
    std::printf("walk unfinished after %s: a lower bound\n",
                slices_text(outcome.span.slices).c_str());
  } else {
    std::printf("walk %llu ended %s after %s, %.6f s wall, %.6f s cpu\n",
                static_cast<unsigned long long>(outcome.walk_number),
                utc_text(outcome.span.ended).c_str(), slices_text(outcome.span.slices).c_str(),
                Seconds(outcome.span.wall).count(), Seconds(outcome.span.thread_cpu).count());
    if (outcome.rested) std::printf("rested: the interval has not passed since it began\n");
    if (const std::optional<WalkSoFar>& later = outcome.under_way)
      std::printf("under way: execute_size %lld, file_count %zu after %s\n",
                  static_cast<long long>(later->total), later->count,
                  slices_text(later->slices).c_str());
  }
  if (options.cost) print_cost(outcome.cost, options.job);
}

// Says on standard error why the held figures are a lower bound, when they
// are; a walk in slices that has not ended says so for all its figures.
void say_held_lower_bound(const HostOptions& options, const WalkOutcome& outcome) {
  if (outcome.held_not_read != 0)
    std::fprintf(stderr,
                 "%s: %s: the held figures are a lower bound because %zu of the job's processes "
                 "or cgroups could not be read (first: %s)\n",
                 program_name(), options.directory, outcome.held_not_read,
                 outcome.held_reason.c_str());
  if (outcome.held_budget_spent && !outcome.walk_unfinished)
    std::fprintf(stderr,
                 "%s: %s: the held figures are a lower bound because the budget of %s s ran out "
                 "before every process of the job was read\n",
                 program_name(), options.directory, options.budget_text);
}

}  // namespace

int main(int argc, char** argv) try {
  name_program_if_unnamed("diskwatch_host");
  guard_standard_streams();
  guard_out_of_memory();
  HostOptions options;
  int status = parse_command_line(argc, argv, options);
  if (status != 0) return checked_exit_status(status < 0 ? 0 : status);
  // A failed walk is reported below from its outcome; its D_ERROR line
  // would say the same again, so it is shown only with -debug.
  dprintf_config_tool("diskwatch_host", options.debug ? "D_ALWAYS D_ERROR D_FULLDEBUG" : "D_ALWAYS",
                      nullptr);

  ManualExecDirMonitor monitor = std::string(options.directory);
  monitor.SetWalkTimeBudget(options.budget);
  monitor.SetWalkSlice(options.slice);
  monitor.SetWalkInterval(options.interval);
  monitor.SetJobProcesses(options.job);
  DiskUsage usage{0, 0};
  WalkOutcome outcome;
  for (long run = 0; run < options.repeat; ++run) {
    DiskUsageReport report = monitor.GetDiskUsageReport(options.priv, options.skip_multilink);
    usage = report.usage;
    outcome = std::move(report.outcome);
    // A failed walk gives 0 and 0: printed, they would pass for an empty directory.
    if (outcome.status == WALK_FAILED) {
      std::fprintf(stderr, "%s: %s: %s\n", program_name(), options.directory,
                   outcome.reason.c_str());
      return 1;
    }
    if (outcome.held_status == HELD_FAILED) {
      std::fprintf(stderr, "%s: %s\n", program_name(), outcome.held_reason.c_str());
      return 1;
    }
    if (options.keeps_walks()) print_kept_walk_call(run + 1, usage, outcome, options);
  }

  if (!options.keeps_walks()) {
    print_figures(usage, outcome, options.job);
    if (options.cost) print_cost(outcome.cost, options.job);
  }
  if (outcome.walk_unfinished)
    std::fprintf(stderr,
                 "%s: %s: the figures are a lower bound because no walk has ended yet, after "
                 "%s\n",
                 program_name(), options.directory, slices_text(outcome.span.slices).c_str());
  if (outcome.budget_spent)
    std::fprintf(stderr,
                 "%s: %s: the figures are a lower bound because the budget of %s s ran out "
                 "after %zu entries\n",
                 program_name(), options.directory, options.budget_text, usage.file_count);
  if (outcome.directories_not_entered != 0 || outcome.entries_without_size != 0)
    std::fprintf(stderr,
                 "%s: %s: the figures are a lower bound (directories not entered: %zu; "
                 "entries without size: %zu)\n",
                 program_name(), options.directory, outcome.directories_not_entered,
                 outcome.entries_without_size);
  if (outcome.directories_moved != 0)
    std::fprintf(stderr,
                 "%s: %s: the figures are a lower bound because directories moved during the "
                 "walk (moves seen: %zu)\n",
                 program_name(), options.directory, outcome.directories_moved);
  say_held_lower_bound(options, outcome);
  return checked_exit_status(0);
} catch (const std::bad_alloc&) {
  return out_of_memory_exit_status();
}
