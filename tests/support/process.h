// Runs a program as a child process and captures what it reports.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// What a finished child process left behind.
struct ProcessResult {
  // Exit status, or -1 when the child was killed by a signal, or could not
  // be started or waited for (the test has then failed saying why): never
  // a status of the program's.
  int exit_status = -1;
  int term_signal = 0;  // the signal that killed it, 0 when it exited
  std::string out;      // everything it wrote to standard output
  std::string err;      // everything it wrote to standard error
};

// How to start the child.
struct ProcessOptions {
  // The complete environment, as NAME=value entries; unset: inherit ours.
  std::optional<std::vector<std::string>> env;
  // Working directory of the child; empty: ours.
  std::string cwd;
  // Descriptor limit (RLIMIT_NOFILE) to set in the child; 0: leave as is.
  unsigned long max_open_files = 0;
  // The name the child sees as argv[0]; empty: the path that is run.
  std::string argv0;
  // Seconds after which the child is killed (SIGKILL), with every process
  // of its process group (which it then leads: what it starts, such as the
  // program that strace runs), and the test fails saying so; 0: no limit.
  // Lets a test of something that might block or run without end fail
  // instead of hanging the suite. Only a hang should reach it: give a
  // loaded machine room.
  unsigned time_limit_seconds = 0;
  // Run the program with an argument vector of no entries at all (argc 0),
  // argv0 and argv[1..] notwithstanding. Linux since 5.18 passes a single
  // empty name instead.
  bool empty_argv = false;
  // File size limit (RLIMIT_FSIZE) in bytes to set in the child, with
  // SIGXFSZ ignored so that a write beyond it fails with EFBIG as a full
  // disk would fail, instead of killing the child; 0: leave as is.
  unsigned long max_file_size = 0;
  // Address-space limit (RLIMIT_AS) in bytes to set in the child once it is
  // otherwise prepared; 0: leave as is. A limit too small for the loader
  // keeps a program from starting (status 127, left for the caller to judge).
  // The sanitizers' run-time libraries do not start under such a limit.
  unsigned long max_address_space = 0;
  // For run_process: runs in the child after everything above, right before
  // the program is started; returning false ends the child instead (and the
  // test fails). Such as a mount namespace of the child's own.
  std::function<bool()> before_exec;
  // Where the child's standard output goes instead of into
  // ProcessResult::out: the file of this path, opened for writing (such as
  // /dev/full); or, with stdout_closed, nowhere, its descriptor left closed;
  // or, with stdout_reader_gone, a pipe whose reader has already gone (as
  // in `| head` once head has exited), with SIGPIPE at its default action.
  std::string stdout_path;
  bool stdout_closed = false;
  bool stdout_reader_gone = false;
};

// Starts argv[0] (a path, not searched in PATH) with the arguments argv[1..],
// standard input from /dev/null, and waits for it. Fails the calling test
// (and returns an empty result) when the child cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs `body` in a forked copy of this process, with the same standard
// streams and options as run_process (env, if set, replaces the environment
// before `body` runs), and waits for it. The child exits normally with the
// status that `body` returns, so exit handlers run and what they write is
// captured too. For library code whose effects show only on the standard
// streams, at exit, or in a process of its own.
ProcessResult run_in_child(const std::function<int()>& body, const ProcessOptions& options = {});

// Our own environment with the given entries added or replaced (NAME=value)
// and the named variables removed.
std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset = {});

}  // namespace testing_support

#endif
