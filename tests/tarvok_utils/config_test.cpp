// Reading the configuration file: syntax, errors with file and line, the
// missing-file rule, what is not a regular file, read errors (some made by
// strace: an interrupted read, an error of its own), the file's descriptor
// during the read, running out of memory, the bound on a line, terminals
// and a closed standard input, and lookups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "config_text.h"
#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "strace_fault.h"
#include "tarvok/tarvok_config.h"
#include "tarvok/tarvok_debug.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using namespace std::string_literals;
using testing_support::many_settings;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::ScratchDir;

// Leaves this process `spare` bytes of address space beyond what it holds
// now, so that a read which holds more than that runs out of memory.
void leave_address_space(rlim_t spare) {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  struct rlimit limit = {bytes + spare, bytes + spare};
  setrlimit(RLIMIT_AS, &limit);
}

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // Errors are logged; send them to a file of our own to look at them.
    dprintf_config_tool("TEST", "D_ERROR", log_path_.c_str());
  }
  void TearDown() override {
    unsetenv("TARVOK_CONFIG");
    config_continue_if_no_config(false);
  }

  // Points config() at `path` and reads it.
  bool read_config_at(const std::string& path) {
    setenv("TARVOK_CONFIG", path.c_str(), 1);
    return config();
  }
  bool read_config_text(const std::string& text) {
    return read_config_at(scratch_.write_file("tarvok_config", text));
  }
  std::string log() const { return read_file(log_path_); }

  // After a good read that sets KEPT = yes, reads the configuration at
  // `path` in a child process (where `prepare` runs first) and says how that
  // read ended. In a child, so that a read that blocks or never ends fails
  // the case instead of hanging the suite, and so that a limit set by
  // `prepare` applies to that read alone.
  std::string outcome_of_read_in_child(const std::string& path,
                                       const std::function<void()>& prepare = {}) {
    EXPECT_TRUE(read_config_text("KEPT = yes\n"));
    ProcessOptions options;
    options.time_limit_seconds = 10;
    ProcessResult result = run_in_child(
        [&] {
          if (prepare) prepare();
          if (read_config_at(path)) return 1;
          const char* kept = param("KEPT");
          return kept != nullptr && std::strcmp(kept, "yes") == 0 && param("EARLY") == nullptr ? 0
                                                                                               : 2;
        },
        options);
    if (result.term_signal != 0) return "killed by signal " + std::to_string(result.term_signal);
    switch (result.exit_status) {
      case 0: return "refused, earlier values kept";
      case 1: return "accepted";
      default: return "refused, earlier values lost";
    }
  }

  ScratchDir scratch_;
  std::string log_path_ = scratch_ / "log";
};

TEST_F(ConfigTest, ReadsNameValueLinesSkippingCommentsAndBlanks) {
  ASSERT_TRUE(
      read_config_text("# a comment\n"
                       "\n"
                       "   \t\n"
                       "LOCAL_DIR = /var/lib/tarvok\n"
                       "  LOG=$(LOCAL_DIR)/log  \n"
                       "\t# an indented comment\n"
                       "EMPTY =\n"
                       "Mixed.Case_2 = a = b # not a comment\n"
                       "NO_NEWLINE_AT_END = last"));
  EXPECT_STREQ(param("LOCAL_DIR"), "/var/lib/tarvok");
  EXPECT_STREQ(param("LOG"), "$(LOCAL_DIR)/log");
  EXPECT_STREQ(param("EMPTY"), "");
  EXPECT_STREQ(param("Mixed.Case_2"), "a = b # not a comment");
  EXPECT_STREQ(param("NO_NEWLINE_AT_END"), "last");
  EXPECT_EQ(param("NOT_SET"), nullptr);
  EXPECT_EQ(log(), "");
}

TEST_F(ConfigTest, NamesIgnoreCaseAndTheLastAssignmentWins) {
  ASSERT_TRUE(read_config_text("Spool = /first\nSPOOL = /second\n"));
  EXPECT_STREQ(param("spool"), "/second");
  EXPECT_STREQ(param("SPOOL"), "/second");
}

TEST_F(ConfigTest, MalformedLineIsReportedWithFileAndLineAndKeepsThePreviousValues) {
  ASSERT_TRUE(read_config_text("KEPT = yes\n"));
  const std::string kExpected = "expected NAME = value";
  const std::string kNul = "NUL byte in the line";
  struct {
    std::string text;
    int bad_line;
    std::string reason;
  } const cases[] = {
      {"A = 1\nno equals sign\n", 2, kExpected},
      {"= value without a name\n", 1, kExpected},
      {"1ST = names start with a letter\n", 1, kExpected},
      {"# fine\nA B = two words\n", 2, kExpected},
      {"A = 1\n\n\n-X = 3\n", 4, kExpected},
      // A NUL would end the line early for the parser: "B = x" here.
      {"A = 1\nB = x\0y\n"s, 2, kNul},
      {"A = 1\n# comment\0A = 2\n"s, 2, kNul},
      {"\0A = 1\n"s, 1, kNul},
      {"A = 1\nB = 2\0"s, 2, kNul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string path = scratch_.write_file("bad_config", c.text);
    std::string before = log();
    EXPECT_FALSE(read_config_at(path));
    std::string added = log().substr(before.size());
    EXPECT_NE(added.find("tarvok_config: configuration error in " + path + ", line " +
                         std::to_string(c.bad_line) + ": " + c.reason + "\n"),
              std::string::npos)
        << added;
    EXPECT_STREQ(param("KEPT"), "yes");
    EXPECT_EQ(param("A"), nullptr);
  }
}

TEST_F(ConfigTest, MissingFileIsAnErrorUnlessAllowed) {
  std::string missing = scratch_ / "no_such_config";
  EXPECT_FALSE(read_config_at(missing));
  EXPECT_NE(log().find("tarvok_config: cannot open configuration file " + missing +
                       ": No such file or directory"),
            std::string::npos)
      << log();

  EXPECT_FALSE(config_continue_if_no_config(true));
  std::string before = log();
  EXPECT_TRUE(read_config_at(missing));
  EXPECT_EQ(log(), before);
}

// Only a regular file is read: a FIFO would block (in open already, with no
// writer) and a device could be read without end. Refused even when a
// missing file is allowed, and a link to one is no different.
TEST_F(ConfigTest, AnythingButARegularFileIsRefusedUnread) {
  config_continue_if_no_config(true);
  std::string fifo = scratch_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::string link_to_zero = scratch_ / "link_to_zero";
  ASSERT_EQ(symlink("/dev/zero", link_to_zero.c_str()), 0) << std::strerror(errno);
  struct {
    std::string path;
    std::string what;
  } const cases[] = {
      {scratch_.path(), "a directory"},     {fifo, "a FIFO"},
      {"/dev/null", "a character device"},  {"/dev/zero", "a character device"},
      {link_to_zero, "a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string before = log();
    EXPECT_EQ(outcome_of_read_in_child(c.path), "refused, earlier values kept");
    std::string added = log().substr(before.size());
    EXPECT_NE(added.find("tarvok_config: configuration file " + c.path + " is " + c.what +
                         ", not a regular file\n"),
              std::string::npos)
        << added;
  }
}

TEST_F(ConfigTest, ARegularFileReachedThroughALinkIsRead) {
  std::string target = scratch_.write_file("real_config", "THROUGH_LINK = yes\n");
  std::string link = scratch_ / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(read_config_at(link));
  EXPECT_STREQ(param("THROUGH_LINK"), "yes");
}

// A read that fails part-way (here for want of memory: a file of more
// settings than there is room for) is not taken for the end of the file: it
// is reported with the system's reason, and the lines before it are not used.
TEST_F(ConfigTest, ReadErrorPartWayIsReportedAndKeepsThePreviousValues) {
  if (kSanitized)
    GTEST_SKIP() << "the sanitizers' allocators do not survive an address-space limit";
  constexpr size_t kSpareBytes = 8 << 20;
  constexpr size_t kFileBytes = 2 * kSpareBytes;
  std::string path = scratch_.write_file("huge_config", "EARLY = 1\n" + many_settings(kFileBytes));
  std::string before = log();
  EXPECT_EQ(outcome_of_read_in_child(path, [&] { leave_address_space(kSpareBytes); }),
            "refused, earlier values kept");
  std::string added = log().substr(before.size());
  const std::string report = "tarvok_config: cannot read configuration file " + path + " at line ";
  size_t at = added.find(report);
  ASSERT_NE(at, std::string::npos) << added;
  size_t digits = 0;
  EXPECT_GT(std::stol(added.substr(at + report.size()), &digits), 1) << added;
  EXPECT_EQ(added.substr(at + report.size() + digits), ": Cannot allocate memory\n");
}

// A file that fails to read is not taken for one that ends there.
TEST_F(ConfigTest, ReadErrorIsReportedWithTheSystemsReason) {
  // Reading our own memory from address 0 fails: nothing is mapped there.
  const std::string path = "/proc/self/mem";
  std::string before = log();
  EXPECT_EQ(outcome_of_read_in_child(path), "refused, earlier values kept");
  std::string added = log().substr(before.size());
  EXPECT_NE(added.find("tarvok_config: cannot read configuration file " + path +
                       " at line 1: Input/output error\n"),
            std::string::npos)
      << added;
}

// utils_probe config A, reading the file `path`, under strace with the
// reads of that file (an absolute path without symbolic links) touched as
// `injection` says.
ProcessResult probe_config_under_strace(const std::string& path, const std::string& injection) {
  ProcessOptions options;
  options.env = testing_support::environment_with({"TARVOK_CONFIG=" + path});
  options.time_limit_seconds = 10;
  return testing_support::run_under_strace({path}, injection, {UTILS_PROBE_PATH, "config", "A"},
                                           options);
}

// A read that a signal interrupts is tried again, and the file is read as
// ever; any other read error refuses the file with the error's own reason.
TEST(ConfigReadFaults, InterruptedReadIsRetriedOtherErrorsGiveTheirReason) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir scratch;
  const std::string path =
      std::filesystem::canonical(scratch.write_file("tarvok_config", "A = 1\nB = 2\n"));
  struct Case {
    const char* injection;
    std::string out;
    std::string err;
  };
  for (const Case& c : {Case{"read:error=EINTR:when=1", "config read\nA = 1\n", ""},
                        Case{"read:error=ESTALE:when=1", "config refused\nA unset\n",
                             "tarvok_config: cannot read configuration file " + path +
                                 " at line 1: Stale file handle\n"}}) {
    SCOPED_TRACE(c.injection);
    ProcessResult result = probe_config_under_strace(path, c.injection);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.out);
    if (c.err.empty())
      EXPECT_EQ(result.err, "");
    else
      EXPECT_TRUE(result.err.ends_with(c.err)) << result.err;
  }
}

// A program that another thread starts while the configuration file is
// being read inherits no descriptor of it: looked at while the first read
// of the file is under way (a signal that strace sends then).
TEST(ConfigReadFaults, ProgramStartedDuringTheReadInheritsNoDescriptorOfTheFile) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir scratch;
  const std::string path =
      std::filesystem::canonical(scratch.write_file("tarvok_config", "A = 1\n"));
  ProcessResult result = probe_config_under_strace(path, "read:signal=SIGUSR2:when=1");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "config read\nA = 1\ninheritable at the signal:\n");
}

// A line has a bound, far above any real one. A longer line is malformed,
// and reading stops at the bound: a file that never ends its line (a huge
// sparse file, /proc/self/pagemap) holds no more memory than that, and
// takes no time without end.
TEST_F(ConfigTest, LineLongerThanTheBoundIsMalformedAndNotReadToItsEnd) {
  constexpr size_t kMax = TARVOK_CONFIG_MAX_LINE_BYTES;
  const std::string longest_value(kMax - 4, 'v');  // "A = " and this: the longest line
  for (const char* end : {"\n", ""}) {
    SCOPED_TRACE(*end == '\0' ? "at the end of the file" : "ended by a newline");
    ASSERT_TRUE(read_config_text("A = " + longest_value + end));
    EXPECT_EQ(param("A"), longest_value);
  }

  std::string sparse = scratch_.write_file("sparse", "");
  // 64 GiB of NUL bytes that take no room on disk.
  ASSERT_EQ(truncate(sparse.c_str(), off_t{64} << 30), 0) << std::strerror(errno);
  struct {
    std::string path;
    int bad_line;
  } const cases[] = {
      {scratch_.write_file("long", "A = 1\n" + std::string(kMax + 1, 'x') + "\n"), 2},
      {scratch_.write_file("long_at_end", "A = 1\nB = " + longest_value + "v"), 2},
      {sparse, 1},
      {"/proc/self/pagemap", 1},
  };
  // Room for the bound and the reader, not for a line read to its end. The
  // sanitizers' allocators do not survive an address-space limit; the error
  // itself still shows that the read stopped at the bound.
  constexpr rlim_t kSpareBytes = 8 << 20;
  auto bound_memory = [] {
    if (!kSanitized) leave_address_space(kSpareBytes);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string before = log();
    EXPECT_EQ(outcome_of_read_in_child(c.path, bound_memory), "refused, earlier values kept");
    std::string added = log().substr(before.size());
    EXPECT_NE(added.find("tarvok_config: configuration error in " + c.path + ", line " +
                         std::to_string(c.bad_line) + ": line longer than " + std::to_string(kMax) +
                         " bytes\n"),
              std::string::npos)
        << added;
  }
}

// A session leader without a controlling terminal would get any terminal it
// opens as one, and with it the terminal's signals. A terminal is refused
// like any device, and is not taken on the way.
TEST_F(ConfigTest, TerminalDoesNotBecomeTheControllingTerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  ASSERT_EQ(grantpt(master), 0) << std::strerror(errno);
  ASSERT_EQ(unlockpt(master), 0) << std::strerror(errno);
  const std::string terminal = ptsname(master);
  ProcessResult result = run_in_child([&] {
    if (setsid() < 0) return 1;
    bool accepted = read_config_at(terminal);
    int tty = open("/dev/tty", O_RDWR);
    std::printf("%s; /dev/tty: %s\n", accepted ? "accepted" : "refused",
                tty >= 0 ? "opened" : std::strerror(errno));
    return 0;
  });
  close(master);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "refused; /dev/tty: No such device or address\n");
  EXPECT_NE(log().find("tarvok_config: configuration file " + terminal +
                       " is a character device, not a regular file\n"),
            std::string::npos)
      << log();
}

// A host may run with descriptor 0 closed: the configuration file then gets
// that number, as good as any other, and gives it back.
TEST_F(ConfigTest, ReadsNormallyWithStandardInputClosed) {
  std::string path = scratch_.write_file("tarvok_config", "WITHOUT_INPUT = yes\n");
  ProcessResult result = run_in_child([&] {
    close(STDIN_FILENO);
    bool accepted = read_config_at(path);
    const char* value = param("WITHOUT_INPUT");
    std::printf("%s; WITHOUT_INPUT=%s; descriptor 0 %s\n", accepted ? "accepted" : "refused",
                value != nullptr ? value : "(unset)",
                fcntl(STDIN_FILENO, F_GETFD) == -1 ? "closed" : "open");
    return 0;
  });
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "accepted; WITHOUT_INPUT=yes; descriptor 0 closed\n");
  EXPECT_EQ(log(), "");
}

TEST_F(ConfigTest, EmptyVariableFallsBackToTheDefaultLocation) {
  dprintf_config_tool("TEST", "D_FULLDEBUG", log_path_.c_str());
  setenv("TARVOK_CONFIG", "", 1);
  config();
  EXPECT_NE(log().find("tarvok_config: reading configuration from " TARVOK_DEFAULT_CONFIG_FILE),
            std::string::npos)
      << log();
}

}  // namespace
