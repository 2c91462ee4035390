// diskwatch_host: a small host program for the diskwatch module. It measures
// one directory with ManualExecDirMonitor::GetDiskUsage, learns from the
// walker how that walk ended, and prints what it found; used by the
// demonstration, the tests and the benchmark.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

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
};

// The last of the states, for the usage text.
constexpr priv_state kLastPrivState = static_cast<priv_state>(_priv_state_threshold - 1);

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: diskwatch_host [options] DIRECTORY\n"
               "  -priv STATE     privilege state to read the tree under (%s,\n"
               "                  %s, ..., %s); default %s\n"
               "  -skipmultilink  leave out files that have more than one hard link\n"
               "  -repeat N       measure N times (for timing); the last figures are printed\n"
               "  -debug          log walk details (D_FULLDEBUG) to standard error\n"
               "  -help           print this text\n"
               "  -version        print the version\n"
               "Prints \"execute_size BYTES\" and \"file_count N\". A directory that cannot\n"
               "be measured (missing, unreadable, not a directory, a symbolic link) is\n"
               "reported on standard error instead, with exit status 1.\n",
               priv_state_name(PRIV_UNKNOWN), priv_state_name(PRIV_ROOT),
               priv_state_name(kLastPrivState), priv_state_name(HostOptions{}.priv));
}

// The valid names, for a message.
std::string priv_names() {
  std::string names;
  for (unsigned state = 0; state < _priv_state_threshold; ++state)
    names +=
        (names.empty() ? "" : ", ") + std::string(priv_state_name(static_cast<priv_state>(state)));
  return names;
}

bool parse_repeat(const char* text, long& repeat) {
  char* end = nullptr;
  errno = 0;
  repeat = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && errno == 0 && repeat > 0;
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
  if (options.directory != nullptr) return 0;
  usage(stderr);
  return 1;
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
  ExecDirMonitor& any_monitor = monitor;
  DiskUsage usage{0, 0};
  // This thread's last walk: each GetDiskUsage below rewrites it.
  const WalkOutcome& outcome = Directory::LastWalkOutcome();
  for (long run = 0; run < options.repeat; ++run) {
    usage = any_monitor.GetDiskUsage(options.priv, options.skip_multilink);
    // A failed walk gives 0 and 0: printed, they would pass for an empty directory.
    if (outcome.status == WALK_FAILED) {
      std::fprintf(stderr, "%s: %s: %s\n", program_name(), options.directory,
                   outcome.reason.c_str());
      return 1;
    }
  }

  std::printf("execute_size %lld\nfile_count %zu\n", static_cast<long long>(usage.execute_size),
              usage.file_count);
  if (outcome.status == WALK_LOWER_BOUND)
    std::fprintf(stderr,
                 "%s: %s: the figures are a lower bound (directories not entered: %zu; "
                 "entries without size: %zu)\n",
                 program_name(), options.directory, outcome.directories_not_entered,
                 outcome.entries_without_size);
  return checked_exit_status(0);
} catch (const std::bad_alloc&) {
  return out_of_memory_exit_status();
}
