// Runs defaults_dump in a scratch directory and checks its listing and param_perl_input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory_attribute.h"
#include "other_user.h"
#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "strace_fault.h"

#define PARAM_DECLARE_TABLES
#include "tarvok/param_info_tables.h"

namespace tp = tarvok_params;
using testing_support::kNobody;
using testing_support::kNogroup;
using testing_support::ProcessResult;
using testing_support::ScratchDir;

namespace {

const char kPerlInput[] = "param_perl_input";

// A row's line on standard output and in param_perl_input.
std::string listing_line(const tp::key_value_pair& row) {
  return row.def ? std::string(row.key) + " = \"" + row.def->psz + "\"\n"
                 : std::string(row.key) + " = NULL\n";
}

std::string file_line(const tp::key_value_pair& row) {
  return std::string(row.key) + "," + (row.def ? row.def->psz : "NULL") + "\n";
}

// The listing lines that every run prints, built from the table itself.
std::string expected_listing() {
  std::string out;
  for (int i = 0; i < tp::defaults_count; ++i) out += listing_line(tp::defaults[i]);
  return out;
}

// What param_perl_input must hold, byte for byte.
std::string expected_file() {
  std::string out;
  for (int i = 0; i < tp::defaults_count; ++i) out += file_line(tp::defaults[i]);
  return out;
}

// The first row of the table that `telling` picks; fails the test when none does.
const tp::key_value_pair* first_row_where(
    const std::function<bool(const tp::key_value_pair&)>& telling) {
  for (int i = 0; i < tp::defaults_count; ++i) {
    if (telling(tp::defaults[i])) return &tp::defaults[i];
  }
  ADD_FAILURE() << "no row of the table is of that kind";
  return nullptr;
}

std::string text_of(const tp::key_value_pair& row) { return row.def ? row.def->psz : ""; }

// The lines a row takes in either output.
long lines_of(const tp::key_value_pair& row) {
  std::string text = text_of(row);
  return std::count(text.begin(), text.end(), '\n') + 1;
}

// The rows of param_perl_input as its manual page tells a script to read them: a
// line that begins with a letter starts a row, any other line continues the text
// of the row before it.
std::vector<std::string> rows_read_line_by_line(const std::string& file) {
  std::vector<std::string> rows;
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    if (rows.empty() || std::isalpha(static_cast<unsigned char>(line[0]))) {
      rows.push_back(line);
    } else {
      rows.back() += "\n" + line;
    }
  }
  return rows;
}

const std::string kCountLine = "Array members == " + std::to_string(tp::defaults_count) + "\n";

// The names in a directory, so that a test sees any file left behind.
std::set<std::string> entries_of(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      ADD_FAILURE() << "read: " << std::strerror(errno);
      break;
    }
  }
  return text;
}

// Arguments that make defaults_dump's output far larger than its buffer
// and the pipe together, so that a held run waits before it finishes.
const std::vector<std::string> kHoldingArguments = {"x", std::string(100000, 'Z')};

// `program` (defaults_dump) started in `directory` with its standard output on a pipe
// that nothing reads until finish(): once its output buffer is full, it
// waits in a write of its listing, before param_perl_input is written, for
// as long as the test needs. Started with every signal at its default
// action and unblocked, and without core dumps (which would land in the
// directory); as kNobody when `as_nobody`.
class HeldRun {
 public:
  // Far longer than a held run takes; it only bounds one that hangs.
  static constexpr unsigned kHeldRunSeconds = 120;

  HeldRun(const std::string& program, const std::string& directory,
          const std::vector<std::string>& arguments, bool as_nobody = false) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    fcntl(out[1], F_SETPIPE_SZ, 4096);  // the smallest pipe the system allows
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argv_strings) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      struct sigaction default_action = {};
      default_action.sa_handler = SIG_DFL;
      for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        sigaction(signal_number, &default_action, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      struct rlimit no_core = {0, 0};
      int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
          setrlimit(RLIMIT_CORE, &no_core) != 0 || chdir(directory.c_str()) != 0 ||
          (as_nobody && !testing_support::become_nobody()))
        _exit(126);
      // A run that never ends is ended by SIGALRM, which the test then
      // reports, rather than hanging the suite.
      alarm(kHeldRunSeconds);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }

  ~HeldRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Waits until the run's listing reaches the pipe, where it then waits;
  // false when nothing came within a minute, or the run ended without any.
  bool waits_in_its_listing() {
    struct pollfd listing = {out_fd_, POLLIN, 0};
    return pid_ > 0 && poll(&listing, 1, 60 * 1000) == 1 && (listing.revents & POLLIN) != 0;
  }

  void send(int signal_number) { kill(pid_, signal_number); }

  // Reads all the run writes and waits for its end. A run that was never
  // started, or whose end could not be waited for, fails the test and
  // leaves the result's status at -1: it is no answer of the program's.
  ProcessResult finish() {
    ProcessResult result;
    if (pid_ <= 0) return result;
    result.out = read_to_end(out_fd_);
    result.err = read_to_end(err_fd_);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (waited < 0) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return result;
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    if (result.exit_status == 126 || result.exit_status == 127)
      ADD_FAILURE() << "could not start the held run (status " << result.exit_status << ")";
    if (result.term_signal == SIGALRM)
      ADD_FAILURE() << "the held run ran past its time limit of " << kHeldRunSeconds << " s";
    return result;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// A tmpfs of its own, mounted with `options` over `directory` in a mount
// namespace of this process's own (which it keeps: ctest runs each test in
// a process of its own), and taken away when this goes. Needs root.
class PrivateTmpfs {
 public:
  PrivateTmpfs(std::string directory, const std::string& options)
      : directory_(std::move(directory)) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", directory_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      refused_ = "cannot mount a tmpfs of its own over " + directory_ + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~PrivateTmpfs() {
    if (mounted_) {
      EXPECT_EQ(umount2(directory_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  // Why it could not be mounted; nothing when it is.
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  std::string directory_;
  bool mounted_ = false;
  std::optional<std::string> refused_;
};

// Takes every free inode of the file system that holds `directory`, with
// empty files; true once it refuses one more for want of room.
bool take_every_inode(const std::string& directory) {
  for (int i = 0;; ++i) {
    std::string name = directory + "/inode" + std::to_string(i);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno == ENOSPC;
    close(fd);
  }
}

// Takes all the free space of the file system that holds `directory`, with
// one file; true once it refuses more for want of room.
bool take_all_space(const std::string& directory) {
  int fd = open((directory + "/space").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(4096, 's');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  bool full = errno == ENOSPC;
  close(fd);
  return full;
}

class DefaultsDumpTest : public testing::Test {
 protected:
  // Runs defaults_dump in the scratch directory. A run that would block is
  // killed by the time limit rather than hanging the suite.
  ProcessResult run(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    prepare_run();
    return testing_support::run_process(argv, options_);
  }

  // Where and as whom a run goes, and for how long at most.
  void prepare_run() {
    options_.cwd = scratch_.path();
    options_.time_limit_seconds = 60;
    options_.before_exec =
        run_as_nobody_ ? testing_support::become_nobody : std::function<bool()>();
  }

  // The program that a run starts: as kNobody, a copy that it can reach.
  std::string program() const {
    return run_as_nobody_ ? nobody_program_->path() : DEFAULTS_DUMP_PATH;
  }

  // Makes the runs from here on go as kNobody (the test runs as root).
  // False, with the test skipped, where kNobody cannot run the program.
  bool run_as_nobody() {
    if (!nobody_program_) nobody_program_.emplace(DEFAULTS_DUMP_PATH);
    if (const std::optional<std::string>& why = nobody_program_->unreachable()) {
      [&] { GTEST_SKIP() << *why; }();
      return false;
    }
    run_as_nobody_ = true;
    return true;
  }

  // Runs defaults_dump under strace with `strace_options` (such as a fault
  // to inject), as run() would run it.
  ProcessResult run_under_strace(const std::vector<std::string>& strace_options) {
    prepare_run();
    return testing_support::run_traced(strace_options, {program()}, options_);
  }

  // A run under strace with `faults` (its options that make calls fail),
  // with `previous` as the previous param_perl_input, rewritten in place
  // when `in_place` (see take_no_new_file; the directory is given back
  // afterwards), and that file's inode.
  struct FaultyRun {
    ProcessResult result;
    ino_t previous_inode = 0;
  };
  std::optional<FaultyRun> run_with_faults(const std::string& previous, bool in_place,
                                           const std::vector<std::string>& faults) {
    std::filesystem::remove(scratch_ / kPerlInput);
    scratch_.write_file(kPerlInput, previous);
    if (in_place && !take_no_new_file(previous)) return std::nullopt;
    FaultyRun run;
    struct stat before = {};
    EXPECT_EQ(stat((scratch_ / kPerlInput).c_str(), &before), 0) << std::strerror(errno);
    run.previous_inode = before.st_ino;
    std::vector<std::string> strace_options = {"-f", "-o", "/dev/null"};
    strace_options.insert(strace_options.end(), faults.begin(), faults.end());
    run.result = run_under_strace(strace_options);
    EXPECT_EQ(chmod(scratch_.path().c_str(), 0700), 0) << std::strerror(errno);
    run_as_nobody_ = false;
    return run;
  }

  // Makes the scratch directory one that takes no new file from the run,
  // with a param_perl_input there that the run may write, so that the file
  // is rewritten in place: as root, the run becomes kNobody and the file
  // is given to it; otherwise the directory is made read-only. False, with
  // the test failed or skipped, where it cannot.
  bool take_no_new_file(const std::string& previous) {
    std::string file = scratch_.write_file(kPerlInput, previous);
    bool root = geteuid() == 0;
    bool made = root ? chmod(scratch_.path().c_str(), 0755) == 0 &&
                           chown(file.c_str(), kNobody, kNogroup) == 0
                     : chmod(scratch_.path().c_str(), 0555) == 0;
    EXPECT_TRUE(made) << std::strerror(errno);
    return made && (!root || run_as_nobody());
  }
  std::string perl_input() const { return testing_support::read_file(scratch_ / kPerlInput); }

  // Expects `result` to be a run that succeeded quietly and left the whole
  // listing in param_perl_input, and returns the file's status, from which
  // the caller tells whether it was replaced or rewritten in place.
  struct stat expect_written_quietly(const ProcessResult& result) {
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(perl_input(), expected_file());
    struct stat after = {};
    EXPECT_EQ(stat((scratch_ / kPerlInput).c_str(), &after), 0) << std::strerror(errno);
    return after;
  }

  // Runs with a param_perl_input of a kind that must be left alone and
  // checks that it was: reported, everything else printed, no file written.
  void expect_refused(const std::string& kind) {
    struct stat before;
    ASSERT_EQ(lstat((scratch_ / kPerlInput).c_str(), &before), 0);
    ProcessResult result = run({"p", "q"});
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out,
              kCountLine + "Failed to open param_perl_input\n" + expected_listing() + "q\n");
    EXPECT_EQ(result.err, "defaults_dump: param_perl_input: is " + kind + ", not a regular file\n");
    struct stat after;
    ASSERT_EQ(lstat((scratch_ / kPerlInput).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
  }

  testing_support::ProcessOptions options_;
  bool run_as_nobody_ = false;
  std::optional<testing_support::ProgramForNobody> nobody_program_;  // made when first needed
  ScratchDir scratch_;
};

TEST_F(DefaultsDumpTest, ListsEveryRowAfterTheCountAndWritesTheSameRowsToTheFile) {
  ProcessResult result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kCountLine + expected_listing());
  EXPECT_EQ(perl_input(), expected_file());
}

// Rows of each telling kind, taken from the table: their texts go out as
// stored, in both outputs.
TEST_F(DefaultsDumpTest, PrintsTellingRowsVerbatimInBothOutputs) {
  struct Case {
    const char* what;
    std::function<bool(const tp::key_value_pair&)> telling;
  };
  auto text_has = [](const char* part) {
    return [part](const tp::key_value_pair& row) {
      return row.def && text_of(row).find(part) != std::string::npos;
    };
  };
  const Case cases[] = {
      {"no record", [](const tp::key_value_pair& row) { return row.def == nullptr; }},
      {"an empty text", [](const tp::key_value_pair& row) { return row.def && !*row.def->psz; }},
      {"a comma, a second one in the file line", text_has(",")},
      {"a text in double quotes",
       [](const tp::key_value_pair& row) {
         std::string text = text_of(row);
         return text.size() > 1 && text.front() == '"' && text.back() == '"';
       }},
      {"percent signs, no format", text_has("%")},
      {"a trailing space",
       [](const tp::key_value_pair& row) { return row.def && text_of(row).ends_with(' '); }},
      {"several lines", text_has("\n")},
  };
  ProcessResult result = run();
  std::string file = perl_input();
  const tp::key_value_pair& first = tp::defaults[0];
  const tp::key_value_pair& last = tp::defaults[tp::defaults_count - 1];
  EXPECT_TRUE(result.out.starts_with(kCountLine + listing_line(first)));
  EXPECT_TRUE(file.starts_with(file_line(first)));
  EXPECT_TRUE(result.out.ends_with("\n" + listing_line(last)));
  EXPECT_TRUE(file.ends_with("\n" + file_line(last)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const tp::key_value_pair* row = first_row_where(c.telling);
    if (row == nullptr) continue;
    SCOPED_TRACE(row->key);
    EXPECT_NE(result.out.find("\n" + listing_line(*row)), std::string::npos);
    EXPECT_NE(file.find("\n" + file_line(*row)), std::string::npos);
  }
}

TEST_F(DefaultsDumpTest, MultiLineTextsSpanLinesThatAReaderTellsFromRows) {
  ProcessResult result = run();
  std::string file = perl_input();
  const tp::key_value_pair* longest = &tp::defaults[0];
  for (int i = 0; i < tp::defaults_count; ++i) {
    if (lines_of(tp::defaults[i]) > lines_of(*longest)) longest = &tp::defaults[i];
  }
  SCOPED_TRACE(longest->key);
  ASSERT_GT(lines_of(*longest), 1) << "no text of several lines in the table";
  EXPECT_NE(result.out.find("\n" + listing_line(*longest)), std::string::npos);
  EXPECT_NE(file.find("\n" + file_line(*longest)), std::string::npos);
  // One line for each row and one more for each line break inside a text, plus the
  // count line on standard output.
  long rows_and_breaks = 0;
  for (int i = 0; i < tp::defaults_count; ++i) rows_and_breaks += lines_of(tp::defaults[i]);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), rows_and_breaks);
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1 + rows_and_breaks);

  std::vector<std::string> rows = rows_read_line_by_line(file);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(tp::defaults_count));
  for (int i = 0; i < tp::defaults_count; ++i) {
    std::string line = file_line(tp::defaults[i]);
    ASSERT_EQ(rows[i], line.substr(0, line.size() - 1)) << "row " << i;
  }
}

TEST_F(DefaultsDumpTest, EchoesEverySecondArgumentStartingWithTheSecond) {
  struct Case {
    std::vector<std::string> arguments;
    std::string echo;
  };
  const Case cases[] = {
      {{}, ""},
      {{"p"}, ""},
      {{"p", "q"}, "q\n"},
      {{"p", "q", "r"}, "q\n"},
      {{"p", "q", "r", "s", "t"}, "q\ns\n"},
      {{"-h", "%s%n", "x"}, "%s%n\n"},  // arguments are printed, never used as formats
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    ProcessResult result = run(c.arguments);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, kCountLine + expected_listing() + c.echo);
  }
}

TEST_F(DefaultsDumpTest, ReplacesAnExistingFileWholeWithANewOne) {
  const std::string old_contents = std::string(1 << 20, 'x') + "\nstale,row\n";
  scratch_.write_file(kPerlInput, old_contents);
  ASSERT_EQ(chmod((scratch_ / kPerlInput).c_str(), 0600), 0);
  // The old file, held open, keeps the old contents: they were not
  // overwritten in place.
  const int old_file = open((scratch_ / kPerlInput).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_file, 0) << std::strerror(errno);
  ProcessResult result = run();
  std::string held(old_contents.size() + 1, '\0');
  const ssize_t held_size = pread(old_file, held.data(), held.size(), 0);
  close(old_file);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(perl_input(), expected_file());
  EXPECT_EQ(held_size, static_cast<ssize_t>(old_contents.size()));
  EXPECT_EQ(held.substr(0, old_contents.size()), old_contents);
  // A new file with the old one's permission bits, and nothing left beside it.
  struct stat st;
  ASSERT_EQ(stat((scratch_ / kPerlInput).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
}

// A param_perl_input with other names (hard links) is rewritten in place,
// as fopen(..., "w+") would write it: every name holds the new rows, and the
// file keeps its inode, permission bits, owner and group (another owner's
// as root).
TEST_F(DefaultsDumpTest, AFileWithOtherNamesIsRewrittenInPlaceThroughEveryName) {
  const std::string file = scratch_.write_file(kPerlInput, "old\n");
  const std::string other = scratch_ / "other";
  ASSERT_EQ(link(file.c_str(), other.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0) << std::strerror(errno);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(file.c_str(), kNobody, 4242), 0) << std::strerror(errno);
  }
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0) << std::strerror(errno);
  struct stat after = expect_written_quietly(run());
  EXPECT_EQ(testing_support::read_file(other), expected_file());
  EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten in place";
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(entries_of(scratch_.path()), (std::set<std::string>{kPerlInput, "other"}));
}

// The file a script reads keeps the permission bits it had, whatever the
// umask; a file made where there was none gets what fopen(..., "w+") gives.
TEST_F(DefaultsDumpTest, TheNewFileKeepsThePermissionBitsOfTheOneItReplaces) {
  const mode_t kUmask = 027;
  const mode_t umask_before = umask(kUmask);
  const std::optional<mode_t> previous_modes[] = {std::nullopt, 0600, 0640, 0604,
                                                  0664,         0700, 0755, 0666};
  for (const std::optional<mode_t>& previous_mode : previous_modes) {
    SCOPED_TRACE(previous_mode ? "mode " + std::to_string(*previous_mode) : "no file before");
    std::filesystem::remove(scratch_ / kPerlInput);
    struct stat before = {};
    if (previous_mode) {
      scratch_.write_file(kPerlInput, "PREVIOUS,complete\n");
      ASSERT_EQ(chmod((scratch_ / kPerlInput).c_str(), *previous_mode), 0);
      ASSERT_EQ(stat((scratch_ / kPerlInput).c_str(), &before), 0);
    }
    struct stat after = expect_written_quietly(run());
    EXPECT_EQ(after.st_mode & 07777, previous_mode.value_or(0666 & ~kUmask));
    if (previous_mode) {
      EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place";
    }
  }
  umask(umask_before);
}

TEST_F(DefaultsDumpTest, TheNewFileKeepsTheOwnerAndGroupOfTheOneItReplaces) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  // Numbers that differ, so that each must be kept on its own.
  const uid_t kOwner = 65534;
  const gid_t kGroup = 4242;
  scratch_.write_file(kPerlInput, "PREVIOUS,complete\n");
  ASSERT_EQ(chown((scratch_ / kPerlInput).c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(chmod((scratch_ / kPerlInput).c_str(), 02640), 0);  // chown clears set-id bits
  struct stat before;
  ASSERT_EQ(stat((scratch_ / kPerlInput).c_str(), &before), 0);
  struct stat after = expect_written_quietly(run());
  EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place";
  EXPECT_EQ(after.st_uid, kOwner);
  EXPECT_EQ(after.st_gid, kGroup);
  EXPECT_EQ(after.st_mode & 07777, 02640u);
}

// Writing through a link would clobber whatever it names; replacing a
// FIFO, socket or directory would take it from whoever uses it.
TEST_F(DefaultsDumpTest, LeavesAParamPerlInputThatIsNoRegularFileAlone) {
  ScratchDir elsewhere;
  const std::string victim = elsewhere.write_file("victim", "precious\n");
  const std::string dangling_target = elsewhere / "created_by_the_run";
  struct Case {
    const char* kind;
    std::function<bool(const std::string&)> make;  // creates the file at the path
  };
  const Case cases[] = {
      {"a symbolic link",
       [&](const std::string& p) { return symlink(victim.c_str(), p.c_str()) == 0; }},
      {"a symbolic link",
       [&](const std::string& p) { return symlink(dangling_target.c_str(), p.c_str()) == 0; }},
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }},
      {"a socket",
       [](const std::string& p) {
         struct sockaddr_un address = {};
         if (p.size() >= sizeof address.sun_path) return false;
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
         bool bound =
             fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         if (fd >= 0) close(fd);
         return bound;
       }},
      {"a directory", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::filesystem::remove(scratch_ / kPerlInput);
    ASSERT_TRUE(c.make(scratch_ / kPerlInput)) << std::strerror(errno);
    expect_refused(c.kind);
  }
  EXPECT_EQ(testing_support::read_file(victim), "precious\n");
  EXPECT_EQ(entries_of(elsewhere.path()), std::set<std::string>{"victim"});
  EXPECT_TRUE(std::filesystem::is_empty(scratch_ / kPerlInput));
}

TEST_F(DefaultsDumpTest, LeavesADeviceAlone) {
  if (mknod((scratch_ / kPerlInput).c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "making a device node needs privilege: " << std::strerror(errno);
  expect_refused("a character device");
}

// A write that fails part-way (here at a file size limit, as on a full disk)
// must neither cost the previous complete file nor leave a cut-off one.
TEST_F(DefaultsDumpTest, KeepsThePreviousFileWhenTheNewOneCannotBeWrittenCompletely) {
  options_.max_file_size = 16384;  // well short of the ~40 kB the rows take
  for (bool had_file : {true, false}) {
    SCOPED_TRACE(had_file ? "with a previous file" : "without one");
    std::filesystem::remove(scratch_ / kPerlInput);
    if (had_file) scratch_.write_file(kPerlInput, "PREVIOUS,complete\n");
    ProcessResult result = run();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, kCountLine + expected_listing());
    EXPECT_EQ(result.err,
              "defaults_dump: param_perl_input: " + std::string(std::strerror(EFBIG)) + "\n");
    if (had_file) {
      EXPECT_EQ(perl_input(), "PREVIOUS,complete\n");
      EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
    } else {
      EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{});
    }
  }
}

// An ordinary user's run writes param_perl_input only where fopen(...,
// "w+") would: a file it may not write is left alone and reported, and in a
// directory that takes no new file, a file it may write is rewritten in place.
TEST_F(DefaultsDumpTest, WritesOnlyWhereTheRunnerMayWrite) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file and in any directory";
  struct Case {
    const char* what;
    mode_t directory_mode;
    std::optional<mode_t> file_mode;  // nullopt: no file before
    bool written;                     // false: refused with "Permission denied"
  };
  const Case cases[] = {
      {"read-only file, writable directory", 0755, 0444, false},
      {"read-only file, read-only directory", 0555, 0444, false},
      {"writable file, read-only directory", 0555, 0644, true},
      {"no file, read-only directory", 0555, std::nullopt, false},
  };
  const std::string previous = "PREVIOUS,complete\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(scratch_ / kPerlInput);
    struct stat before = {};
    if (c.file_mode) {
      scratch_.write_file(kPerlInput, previous);
      ASSERT_EQ(chmod((scratch_ / kPerlInput).c_str(), *c.file_mode), 0);
      ASSERT_EQ(stat((scratch_ / kPerlInput).c_str(), &before), 0);
    }
    ASSERT_EQ(chmod(scratch_.path().c_str(), c.directory_mode), 0);
    ProcessResult result = run({"p", "q"});
    ASSERT_EQ(chmod(scratch_.path().c_str(), 0700), 0);
    if (c.written) {
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out, kCountLine + expected_listing() + "q\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(perl_input(), expected_file());
    } else {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.out,
                kCountLine + "Failed to open param_perl_input\n" + expected_listing() + "q\n");
      EXPECT_EQ(result.err, "defaults_dump: param_perl_input: Permission denied\n");
      if (c.file_mode) {
        EXPECT_EQ(perl_input(), previous);
      }
    }
    std::set<std::string> names =
        c.file_mode || c.written ? std::set<std::string>{kPerlInput} : std::set<std::string>{};
    EXPECT_EQ(entries_of(scratch_.path()), names);
    if (!c.file_mode) continue;
    struct stat after;
    ASSERT_EQ(stat((scratch_ / kPerlInput).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

// Rewritten in place too, the file is written only at the end, and only
// once nothing foreseeable can stop the write: a run cut short before its
// end, or contents beyond the file-size limit, leave the previous file
// whole; a longer previous file leaves no tail behind.
TEST_F(DefaultsDumpTest, RewritingInPlaceKeepsThePreviousFileWholeUntilTheEnd) {
  const std::string previous = "PREVIOUS,complete\n" + std::string(1 << 20, 'x') + "\n";
  if (!take_no_new_file(previous)) return;
  struct stat before;
  ASSERT_EQ(stat((scratch_ / kPerlInput).c_str(), &before), 0);

  options_.stdout_reader_gone = true;  // as in `defaults_dump | head`
  ProcessResult cut_short = run({"x", std::string(70000, 'Z')});
  EXPECT_EQ(cut_short.term_signal, SIGPIPE);
  EXPECT_EQ(perl_input(), previous);
  options_.stdout_reader_gone = false;

  options_.max_file_size = 16384;  // well short of the ~40 kB the rows take
  ProcessResult limited = run();
  EXPECT_EQ(limited.exit_status, 1);
  EXPECT_EQ(limited.out, kCountLine + expected_listing());
  EXPECT_EQ(limited.err,
            "defaults_dump: param_perl_input: " + std::string(std::strerror(EFBIG)) + "\n");
  EXPECT_EQ(perl_input(), previous);
  options_.max_file_size = 0;

  struct stat after = expect_written_quietly(run());
  EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten in place";
  EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
}

// Where a new file could not take the previous one's place as it was, the
// run gives what fopen(..., "w+") would: the file rewritten in place, its
// owner kept. Here an ordinary user (nobody) and root's writable file, in a
// directory where nobody may create files, sticky or not.
TEST_F(DefaultsDumpTest, AnotherOwnersWritableFileIsRewrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may make a file of another owner for the test";
  for (mode_t directory_mode : {01777, 0777}) {
    SCOPED_TRACE("directory mode " + std::to_string(directory_mode));
    std::string file = scratch_.write_file(kPerlInput, "PREVIOUS,complete\n");
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(chmod(scratch_.path().c_str(), directory_mode), 0);
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    if (!run_as_nobody()) return;
    ProcessResult result = run();
    run_as_nobody_ = false;
    struct stat after = expect_written_quietly(result);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
  }
}

// Directories whose entries even root may not change at will: immutable
// (no entry made, renamed or removed) and append-only (entries made, but
// none renamed over or removed). No new file is ever made beside
// param_perl_input there, since it could neither take the file's place nor
// be removed again: the file is rewritten in place. Where there was none,
// an append-only directory gets it made under its own name, as fopen(...,
// "w+") would make it, and an immutable one gets none, the run reporting
// fopen's failure. A second run finds the first one's file.
TEST_F(DefaultsDumpTest, ADirectoryThatKeepsItsEntriesGetsNoNewFileBesideTheOne) {
  TARVOK_REQUIRE_TOOL("chattr", "e2fsprogs");
  if (geteuid() != 0) GTEST_SKIP() << "only root may make a directory immutable or append-only";
  struct Case {
    const char* what;
    char attribute;
    bool had_file;
    bool written;  // false: refused as fopen would be
  };
  const Case cases[] = {
      {"immutable, with a file", 'i', true, true},
      {"immutable, without one", 'i', false, false},
      {"append-only, with a file", 'a', true, true},
      {"append-only, without one", 'a', false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(scratch_ / kPerlInput);
    struct stat before = {};
    if (c.had_file) {
      ASSERT_EQ(stat(scratch_.write_file(kPerlInput, "PREVIOUS,complete\n").c_str(), &before), 0);
    }
    ProcessResult runs[2];
    std::string first_contents;  // param_perl_input after the first run
    struct stat after_first = {};
    {
      testing_support::DirectoryAttribute attribute(scratch_.path(), c.attribute);
      if (attribute.refused()) GTEST_SKIP() << *attribute.refused();
      runs[0] = run();
      if (stat((scratch_ / kPerlInput).c_str(), &after_first) == 0) first_contents = perl_input();
      runs[1] = run();
    }
    bool has_file = c.had_file || c.written;
    EXPECT_EQ(entries_of(scratch_.path()),
              has_file ? std::set<std::string>{kPerlInput} : std::set<std::string>{});
    if (c.written) {
      EXPECT_EQ(first_contents, expected_file()) << "written by the first run";
    }
    if (c.written && !c.had_file) {
      const mode_t mask = umask(0);
      umask(mask);
      EXPECT_EQ(after_first.st_mode & 07777, 0666 & ~mask) << "not made as fopen makes it";
    }
    for (const ProcessResult& result : runs) {
      if (c.written) {
        struct stat after = expect_written_quietly(result);
        EXPECT_EQ(after.st_ino, after_first.st_ino) << "the second run replaced the first's file";
        if (c.had_file) {
          EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten in place";
        }
        continue;
      }
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.out, kCountLine + "Failed to open param_perl_input\n" + expected_listing());
      EXPECT_EQ(result.err,
                "defaults_dump: param_perl_input: " + std::string(std::strerror(EPERM)) + "\n");
    }
  }
}

// A directory whose attributes cannot be read (statx fails; the C library
// answers a kernel without statx itself) is taken for an ordinary one: the
// file is replaced by a new one.
TEST_F(DefaultsDumpTest, ADirectoryWhoseAttributesCannotBeReadIsTakenForAnOrdinaryOne) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  std::optional<FaultyRun> run = run_with_faults(
      "PREVIOUS,complete\n", false, {"-P", scratch_.path(), "-e", "inject=statx:error=EIO"});
  ASSERT_TRUE(run);
  struct stat after = expect_written_quietly(run->result);
  EXPECT_NE(after.st_ino, run->previous_inode) << "rewritten in place";
  EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
}

// In an append-only directory without the file, the making of the file
// at the end can still fail: a file that takes its name in the moment
// before (the making finds the name taken) is left alone and reported as
// one that took it earlier; any other reason is reported as it is. The
// failures are injected; nothing is left in the directory either way.
TEST_F(DefaultsDumpTest, AnAppendOnlyDirectoryWhereTheFileCannotBeMadeIsReported) {
  TARVOK_REQUIRE_TOOL("chattr", "e2fsprogs");
  TARVOK_REQUIRE_TOOL("strace", "strace");
  if (geteuid() != 0) GTEST_SKIP() << "only root may make a directory append-only";
  struct Case {
    const char* error;
    std::string reported;
  } const cases[] = {
      {"EEXIST", "another file took its place while the new one was written"},
      {"EDQUOT", std::strerror(EDQUOT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ProcessResult result;
    {
      testing_support::DirectoryAttribute attribute(scratch_.path(), 'a');
      if (attribute.refused()) GTEST_SKIP() << *attribute.refused();
      // Without a file, the only file opened in the directory is the one made.
      result = run_under_strace({"-o", "/dev/null", "-P", scratch_.path(), "-e",
                                 std::string("inject=openat:error=") + c.error + ":when=1"});
    }
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, kCountLine + expected_listing());
    EXPECT_EQ(result.err, "defaults_dump: param_perl_input: " + c.reported + "\n");
    EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{});
  }
}

// Where the file system has no room for a second copy of the file (no free
// inode, or no free space), fopen(..., "w+") would still write it, over the
// blocks the file already has: so does the run, rewriting it in place.
TEST_F(DefaultsDumpTest, AFileSystemWithoutRoomForANewFileGetsTheFileRewrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system of the test's own needs root";
  struct Case {
    const char* what;
    const char* options;
    std::string previous;  // larger than the rows where no space is left
    bool (*fill)(const std::string& directory);
  };
  const Case cases[] = {
      {"no free inode", "nr_inodes=16", "PREVIOUS,complete\n", take_every_inode},
      {"no free space", "size=256k", std::string(64 * 1024, 'p'), take_all_space},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateTmpfs tmpfs(scratch_.path(), c.options);
    if (tmpfs.refused()) GTEST_SKIP() << *tmpfs.refused();
    struct stat before;
    ASSERT_EQ(stat(scratch_.write_file(kPerlInput, c.previous).c_str(), &before), 0);
    ASSERT_TRUE(c.fill(scratch_.path())) << std::strerror(errno);
    const std::set<std::string> names = entries_of(scratch_.path());
    struct stat after = expect_written_quietly(run());
    EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten in place";
    EXPECT_EQ(entries_of(scratch_.path()), names);
  }
}

// Likewise where a quota takes no new file: no inode left to the user when
// the new file is made, or no space when its room is reserved. Injected, as
// quotas need a file system made for them.
TEST_F(DefaultsDumpTest, AQuotaThatTakesNoNewFileGetsTheFileRewrittenInPlace) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  struct Case {
    const char* what;
    std::vector<std::string> faults;
  };
  // Of the calls that open a file in the directory, the first opens
  // param_perl_input at the start and the second makes the new file.
  const Case cases[] = {
      {"no inode", {"-P", scratch_.path(), "-e", "inject=openat:error=EDQUOT:when=2"}},
      {"no space", {"-e", "inject=fallocate:error=EDQUOT:when=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FaultyRun> run = run_with_faults("PREVIOUS,complete\n", false, c.faults);
    ASSERT_TRUE(run);
    struct stat after = expect_written_quietly(run->result);
    EXPECT_EQ(after.st_ino, run->previous_inode) << "not rewritten in place";
    EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
  }
}

// Writes that the system cuts short or interrupts go on until the whole
// file is written, each byte once and in its place, as does the reading of
// the random bytes that name the new file; a file system that cannot
// reserve space still gets the file. strace's short write writes
// nothing: the three bytes it claims stay as they were (zeros in a new
// file, the previous file's first bytes in place).
TEST_F(DefaultsDumpTest, WritesCutShortOrInterruptedGoOnToTheWholeFile) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  struct Case {
    const char* what;
    bool in_place;
    const char* injection;
    size_t unwritten;  // leading bytes that the injected write claimed
  };
  const Case cases[] = {
      {"a short write beside", false, "pwrite64:retval=3:when=1", 3},
      {"a short write in place", true, "pwrite64:retval=3:when=1", 3},
      {"an interrupted write beside", false, "pwrite64:error=EINTR:when=1", 0},
      {"an interrupted write in place", true, "pwrite64:error=EINTR:when=1", 0},
      {"no reservation beside", false, "fallocate:error=EOPNOTSUPP", 0},
      {"no reservation in place", true, "fallocate:error=EOPNOTSUPP", 0},
      // The C library's allocator may take random bytes of its own first:
      // the first two calls are touched.
      {"random bytes interrupted", false, "getrandom:error=EINTR:when=1..2", 0},
      {"random bytes cut short", false, "getrandom:retval=1:when=1..2", 0},
  };
  const std::string previous = "PREVIOUS,complete\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FaultyRun> run =
        run_with_faults(previous, c.in_place, {"-e", std::string("inject=") + c.injection});
    if (!run) return;
    std::string expected = expected_file();
    expected.replace(0, c.unwritten,
                     c.in_place ? previous.substr(0, c.unwritten) : std::string(c.unwritten, '\0'));
    EXPECT_EQ(run->result.exit_status, 0);
    EXPECT_EQ(run->result.err, "");
    EXPECT_EQ(perl_input(), expected);
    struct stat after;
    ASSERT_EQ(stat((scratch_ / kPerlInput).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == run->previous_inode, c.in_place);
    EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
  }
}

// A write or a reservation of space that fails is reported with its own
// reason (the first failure's, where a close fails after it), and neither
// way leaves a cut file or a new one beside it: in place, the previous file
// keeps its size and contents. A write that takes nothing, which Linux does
// not do to a regular file with room, is an input/output error, not a
// loop. The failures are injected: a full disk where the space is reserved
// in place, input/output errors where the file is written, a random source
// that cannot name the new file.
TEST_F(DefaultsDumpTest, AFailedFinalWriteIsReportedAndLeavesThePreviousFileWhole) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  struct Case {
    const char* what;
    bool in_place;
    std::vector<std::string> faults;
    int error;
  } const cases[] = {
      {"no room in place", true, {"-e", "inject=fallocate:error=ENOSPC"}, ENOSPC},
      {"a failed write beside", false, {"-e", "inject=pwrite64:error=EIO"}, EIO},
      {"a failed write in place", true, {"-e", "inject=pwrite64:error=EIO"}, EIO},
      {"a write beside that takes nothing", false, {"-e", "inject=pwrite64:retval=0"}, EIO},
      {"a write in place that takes nothing", true, {"-e", "inject=pwrite64:retval=0"}, EIO},
      // Only the file's own calls fail: its close, not the program's others.
      {"a failed write and close in place",
       true,
       {"-P", scratch_ / kPerlInput, "-e", "inject=pwrite64:error=EIO", "-e",
        "inject=close:error=ENOSPC"},
       EIO},
      {"no random bytes", false, {"-e", "inject=getrandom:error=ENOSYS"}, ENOSYS},
      {"random bytes that never come", false, {"-e", "inject=getrandom:retval=0"}, EIO},
  };
  const std::string previous = "PREVIOUS,complete\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FaultyRun> run = run_with_faults(previous, c.in_place, c.faults);
    if (!run) return;
    EXPECT_EQ(run->result.exit_status, 1);
    EXPECT_EQ(run->result.out, kCountLine + expected_listing());
    EXPECT_EQ(run->result.err,
              "defaults_dump: param_perl_input: " + std::string(std::strerror(c.error)) + "\n");
    EXPECT_EQ(perl_input(), previous);
    EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
  }
}

// With standard output closed, the file must not take its descriptor: the
// listing would end up inside it.
TEST_F(DefaultsDumpTest, ClosedStandardOutputIsAWriteErrorAndTheFileHoldsOnlyTheRows) {
  options_.stdout_closed = true;
  ProcessResult result = run({"x", std::string(30000, 'Z')});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "defaults_dump: write error: Bad file descriptor\n");
  EXPECT_EQ(perl_input(), expected_file());
}

// A reader that leaves early (`defaults_dump | head`) ends the run by
// SIGPIPE, as it ends ln or du. A run cut short replaces nothing: the
// previous file (or none) stays, and no temporary file is left behind. The
// long argument fills the output buffer, so that the first write to the
// pipe comes while the new file is still being written.
TEST_F(DefaultsDumpTest, AReaderLeavingEarlyKeepsThePreviousFileAndLeavesNoTemporaryOne) {
  options_.stdout_reader_gone = true;
  const std::string previous = "PREVIOUS,complete\n";
  for (bool had_file : {true, false}) {
    SCOPED_TRACE(had_file ? "with a previous file" : "without one");
    std::filesystem::remove(scratch_ / kPerlInput);
    if (had_file) scratch_.write_file(kPerlInput, previous);
    ProcessResult result = run({"x", std::string(70000, 'Z')});
    EXPECT_EQ(result.term_signal, SIGPIPE);
    EXPECT_EQ(result.err, "");
    if (had_file) {
      EXPECT_EQ(perl_input(), previous);
      EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
    } else {
      EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{});
    }
  }
}

// Whatever takes the name of param_perl_input while the new file is written
// is left there: a symbolic link is not replaced (nor written through), nor
// is another file. A file removed meanwhile is written anew; but rewriting
// in place, the run writes only the file it found, and one removed
// meanwhile is a failure, not a success with nothing at the path.
TEST_F(DefaultsDumpTest, ReplacesOnlyTheFileItFoundAtTheStart) {
  ScratchDir elsewhere;
  const std::string victim = elsewhere.write_file("victim", "precious\n");
  const std::string name = scratch_ / kPerlInput;
  struct Case {
    const char* what;
    bool had_file;
    std::function<bool()> change;  // done while the run waits
    const char* problem;           // what the run reports; nullptr: none
    bool in_place = false;         // in a directory that takes no new file
  };
  const auto plant_link = [&] {
    std::filesystem::remove(name);
    return symlink(victim.c_str(), name.c_str()) == 0;
  };
  const auto put_other_file = [&] {
    scratch_.write_file("other", "OTHER,file\n");
    return rename((scratch_ / "other").c_str(), name.c_str()) == 0;
  };
  const Case cases[] = {
      {"a link planted over the file", true, plant_link, "is a symbolic link, not a regular file"},
      {"a link planted where there was none", false, plant_link,
       "is a symbolic link, not a regular file"},
      {"another file put in its place", true, put_other_file,
       "another file took its place while the new one was written"},
      {"a file put where there was none", false, put_other_file,
       "another file took its place while the new one was written"},
      {"the file removed", true, [&] { return std::filesystem::remove(name); }, nullptr},
      {"a link planted over the file, in place", true, plant_link,
       "is a symbolic link, not a regular file", true},
      {"another file put in its place, in place", true, put_other_file,
       "another file took its place while the new one was written", true},
      {"the file removed, in place", true, [&] { return std::filesystem::remove(name); },
       std::strerror(ENOENT), true},
  };
  const std::string previous = "PREVIOUS,complete\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(name);
    if (c.had_file) scratch_.write_file(kPerlInput, previous);
    if (c.in_place && !take_no_new_file(previous)) return;
    HeldRun held(program(), scratch_.path(), kHoldingArguments, run_as_nobody_);
    ASSERT_TRUE(held.waits_in_its_listing());
    // The test may change a directory that the run may not.
    struct stat directory;
    ASSERT_EQ(stat(scratch_.path().c_str(), &directory), 0);
    ASSERT_EQ(chmod(scratch_.path().c_str(), 0700), 0);
    ASSERT_TRUE(c.change()) << std::strerror(errno);
    ASSERT_EQ(chmod(scratch_.path().c_str(), directory.st_mode & 07777), 0);
    struct stat planted = {};
    bool something_planted = lstat(name.c_str(), &planted) == 0;
    ProcessResult result = held.finish();
    ASSERT_EQ(chmod(scratch_.path().c_str(), 0700), 0);
    run_as_nobody_ = false;
    EXPECT_EQ(result.out, kCountLine + expected_listing() + kHoldingArguments[1] + "\n");
    bool file_left = something_planted || c.problem == nullptr;
    EXPECT_EQ(entries_of(scratch_.path()),
              file_left ? std::set<std::string>{kPerlInput} : std::set<std::string>{});
    if (c.problem == nullptr) {
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(perl_input(), expected_file());
      continue;
    }
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "defaults_dump: param_perl_input: " + std::string(c.problem) + "\n");
    if (!something_planted) continue;
    struct stat after;
    ASSERT_EQ(lstat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino) << "what took the name was replaced";
    EXPECT_EQ(after.st_size, planted.st_size) << "what took the name was written";
  }
  EXPECT_EQ(testing_support::read_file(victim), "precious\n");
}

// A FIFO found under the name after the run's first look (which saw a
// regular file there) is never waited on: opened without blocking, one
// without a reader gives "No such device or address", and one with a reader
// is found to be a FIFO and left alone. strace makes the first look see a
// regular file where the FIFO stands.
TEST_F(DefaultsDumpTest, AFifoFoundAfterTheFirstLookIsNeitherWaitedOnNorReplaced) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  // What the first look's fstatat stores: st_dev, st_ino and st_nlink
  // (zeros here, which the look does not read), then st_mode: a regular
  // file of mode 0644, little-endian.
  const std::string regular_file_stat = std::string(48, '0') + "a4810000";
  struct Case {
    const char* what;
    bool reader;
    std::string reason;
  };
  const Case cases[] = {
      {"without a reader", false, std::strerror(ENXIO)},
      {"with a reader", true, "is a FIFO, not a regular file"},
  };
  const std::string name = scratch_ / kPerlInput;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(name);
    ASSERT_EQ(mkfifo(name.c_str(), 0666), 0) << std::strerror(errno);
    int reader = c.reader ? open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    // The look is the first fstatat in the directory (picked by the
    // directory's descriptor that it goes through).
    ProcessResult result =
        run_under_strace({"-o", "/dev/null", "-P", scratch_.path(), "-e",
                          "inject=newfstatat:when=1:poke_exit=@arg3=" + regular_file_stat});
    if (reader >= 0) close(reader);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, kCountLine + "Failed to open param_perl_input\n" + expected_listing());
    EXPECT_EQ(result.err, "defaults_dump: param_perl_input: " + c.reason + "\n");
    struct stat after;
    ASSERT_EQ(lstat(name.c_str(), &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode));
    EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
  }
}

// A close that fails after the file was rewritten in place (a remote file
// system may tell of a full disk only then) is reported: the run does not
// say that the file was written. The close of param_perl_input alone fails.
TEST_F(DefaultsDumpTest, AFailedCloseAfterARewriteInPlaceIsReported) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  std::optional<FaultyRun> run = run_with_faults(
      "PREVIOUS,complete\n", true, {"-P", scratch_ / kPerlInput, "-e", "inject=close:error=EIO"});
  if (!run) return;
  EXPECT_EQ(run->result.exit_status, 1);
  EXPECT_EQ(run->result.out, kCountLine + expected_listing());
  EXPECT_EQ(run->result.err,
            "defaults_dump: param_perl_input: " + std::string(std::strerror(EIO)) + "\n");
}

// A run ended by a signal before its end replaces nothing and leaves no
// new file behind, whether the file would have been replaced by a new one
// or rewritten in place: the previous file stays whole. Signals 32 and 33,
// which the C library keeps for itself, included.
TEST_F(DefaultsDumpTest, ASignalThatEndsTheRunBeforeItsEndLeavesThePreviousFileWhole) {
  const int signals[] = {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGXFSZ, 32, 33, SIGRTMAX};
  const std::string previous = "PREVIOUS,complete\n";
  for (bool in_place : {false, true}) {
    for (int signal_number : signals) {
      SCOPED_TRACE(std::string(in_place ? "in place" : "beside") + ", signal " +
                   std::to_string(signal_number));
      if (in_place) {
        if (!take_no_new_file(previous)) return;
      } else {
        scratch_.write_file(kPerlInput, previous);
      }
      HeldRun held(program(), scratch_.path(), kHoldingArguments, run_as_nobody_);
      ASSERT_TRUE(held.waits_in_its_listing());
      held.send(signal_number);
      ProcessResult result = held.finish();
      EXPECT_EQ(result.term_signal, signal_number);
      EXPECT_EQ(perl_input(), previous);
      EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
    }
  }
}

}  // namespace
