// Runs a program as a child process and captures what it reports.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testing_support {
namespace {

// Exit statuses of a child that never ran what it was asked to, as the shell
// uses them: its set-up failed, or the program could not be executed.
constexpr int kCannotPrepareStatus = 126;
constexpr int kCannotExecuteStatus = 127;

// Bytes read from a pipe at a time.
constexpr size_t kPipeReadBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

// A child's time limit, kept by the parent: once it has passed, the child's
// process group is killed, so that the limit bounds whatever the child
// started too (a program under strace, which keeps SIGALRM for itself and
// would outlive a killed strace).
class Deadline {
 public:
  Deadline(pid_t group, unsigned seconds)
      : group_(group), seconds_(seconds), end_(Clock::now() + std::chrono::seconds(seconds)) {}

  // How long poll may wait, in milliseconds: -1 (for ever) without a limit
  // or once the group was killed.
  int poll_timeout() const {
    if (seconds_ == 0 || killed_) return -1;
    long long left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }

  // After a poll that timed out: kills the group once the limit has passed.
  void enforce() {
    if (seconds_ == 0 || killed_ || Clock::now() < end_) return;
    kill(-group_, SIGKILL);
    killed_ = true;
  }

  bool killed() const { return killed_; }

 private:
  pid_t group_;
  unsigned seconds_;  // 0: no limit
  Clock::time_point end_;
  bool killed_ = false;
};

std::vector<char*> as_c_vector(const std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
  result.push_back(nullptr);
  return result;
}

// Makes standard output a pipe that nobody reads any more. A write to it
// raises SIGPIPE, whose default action a test runner may have changed.
bool redirect_to_pipe_without_reader() {
  int ends[2];
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  return pipe2(ends, O_CLOEXEC) == 0 && close(ends[0]) == 0 && dup2(ends[1], 1) >= 0 &&
         sigaction(SIGPIPE, &default_action, nullptr) == 0;
}

// Puts the child's standard output where `options` ask: the pipe `out_fd`,
// a file, a pipe without reader, or nowhere. Returns false when it cannot.
bool redirect_standard_output(const ProcessOptions& options, int out_fd) {
  if (options.stdout_closed) return close(1) == 0;
  if (options.stdout_reader_gone) return redirect_to_pipe_without_reader();
  if (options.stdout_path.empty()) return dup2(out_fd, 1) >= 0;
  int file_fd = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
  return file_fd >= 0 && dup2(file_fd, 1) >= 0;
}

bool set_limit(int resource, unsigned long value) {
  struct rlimit limit = {value, value};
  return setrlimit(resource, &limit) == 0;
}

// Runs in the child right after fork: standard input from /dev/null, the
// output pipes (or where `options` put standard output), and the working
// directory, alarm and limits that `options` ask for. Only
// async-signal-safe calls. Ends the child with kCannotPrepareStatus when one
// of them cannot be set.
void prepare_child(const ProcessOptions& options, int out_fd, int err_fd) {
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(err_fd, 2) < 0 ||
      !redirect_standard_output(options, out_fd))
    _exit(kCannotPrepareStatus);
  // The program gets standard input, not a spare descriptor on /dev/null.
  if (null_fd != 0) close(null_fd);
  // Nor any descriptor the test runner left open to the test (ctest passes
  // its log on): a program started under a descriptor limit gets the whole
  // limit, whoever runs the test.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) _exit(kCannotPrepareStatus);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(kCannotPrepareStatus);
  if (options.max_open_files != 0 && !set_limit(RLIMIT_NOFILE, options.max_open_files))
    _exit(kCannotPrepareStatus);
  if (options.max_file_size != 0) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGXFSZ, &ignore, nullptr) != 0 ||
        !set_limit(RLIMIT_FSIZE, options.max_file_size))
      _exit(kCannotPrepareStatus);
  }
  // The time limit ends the child's own process group (see Deadline).
  if (options.time_limit_seconds != 0 && setpgid(0, 0) != 0) _exit(kCannotPrepareStatus);
  if (options.max_address_space != 0 && !set_limit(RLIMIT_AS, options.max_address_space))
    _exit(kCannotPrepareStatus);
}

// Reads both pipes to their ends without letting either fill up, keeping
// the child's time limit meanwhile.
void drain(int out_fd, int err_fd, std::string& out, std::string& err, Deadline& deadline) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[kPipeReadBytes];
  while (open_count > 0) {
    int ready = poll(fds, 2, deadline.poll_timeout());
    if (ready == 0) deadline.enforce();
    if (ready < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Waits, keeping the time limit, until the child has ended (it may close
// its output and go on); its status is then for waitpid to collect. Where
// the child cannot be watched (no pidfd), waitpid waits on its own.
void wait_for_end(pid_t pid, Deadline& deadline) {
  // By number: the C library's declaration lacks C linkage for C++ here.
  int watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (watch < 0) return;
  struct pollfd ended = {watch, POLLIN, 0};
  int ready;
  while ((ready = poll(&ended, 1, deadline.poll_timeout())) == 0 || (ready < 0 && errno == EINTR)) {
    if (ready == 0) deadline.enforce();
  }
  close(watch);
}

// Forks a child that prepares itself as `options` ask and then runs
// `child_main`, which must not return; captures its output and waits for it.
ProcessResult run_child(const std::function<void()>& child_main, const ProcessOptions& options) {
  ProcessResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return result;
  }
  // Whatever our streams hold must not be written a second time by the child.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    prepare_child(options, out_pipe[1], err_pipe[1]);
    child_main();
    _exit(kCannotExecuteStatus);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Also here, so that the group exists before the parent may kill it.
  if (options.time_limit_seconds != 0) setpgid(pid, pid);
  Deadline deadline(pid, options.time_limit_seconds);
  drain(out_pipe[0], err_pipe[0], result.out, result.err, deadline);
  wait_for_end(pid, deadline);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  if (deadline.killed())
    ADD_FAILURE() << "the child ran past its time limit of " << options.time_limit_seconds
                  << " s and was killed with its process group";
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) {
    ADD_FAILURE() << "run_process: empty argument vector";
    return {};
  }
  std::vector<char*> c_argv = as_c_vector(argv);
  if (!options.argv0.empty()) c_argv[0] = const_cast<char*>(options.argv0.c_str());
  // The terminating null entry alone is an empty argument vector.
  char* const* child_argv = options.empty_argv ? &c_argv.back() : c_argv.data();
  std::vector<char*> c_env;
  if (options.env) c_env = as_c_vector(*options.env);
  char* const* envp = options.env ? c_env.data() : environ;

  ProcessResult result = run_child(
      [&] {
        if (options.before_exec && !options.before_exec()) _exit(kCannotPrepareStatus);
        execve(argv[0].c_str(), child_argv, envp);
      },
      options);
  // Under an address-space limit the loader may fail, with the status that
  // a program which cannot be executed at all gets too.
  bool loader_may_fail = options.max_address_space != 0;
  if (result.exit_status == kCannotPrepareStatus ||
      (result.exit_status == kCannotExecuteStatus && !loader_may_fail))
    ADD_FAILURE() << "could not start " << argv[0] << " (status " << result.exit_status << ")";
  return result;
}

ProcessResult run_in_child(const std::function<int()>& body, const ProcessOptions& options) {
  return run_child(
      [&] {
        if (options.env) {
          clearenv();
          for (const std::string& entry : *options.env) putenv(strdup(entry.c_str()));
        }
        std::exit(body());
      },
      options);
}

std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  auto replaced = [&](const std::string& name) {
    for (const std::string& s : set)
      if (name_of(s) == name) return true;
    for (const std::string& u : unset)
      if (u == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!replaced(name_of(*e))) env.emplace_back(*e);
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

}  // namespace testing_support
