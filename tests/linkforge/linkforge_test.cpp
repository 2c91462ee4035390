// linkforge run as a real process: the link it makes, its options, its
// messages and exit statuses, and the on-error log at exit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config_text.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

using testing_support::environment_with;
using testing_support::many_settings;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_process;
using testing_support::ScratchDir;

const std::string kUsageBody =
    "Creates <destination-file> as a hard link to <source-file>\n"
    "  Optional arguments\n"
    "    -verbose\tverbose output\n"
    "    -debug\t\tdebug logging to stderr\n"
    "    -help\tPrint this message\n";
const std::string kUsage =
    "Usage: linkforge [ <Optional> ] <destination-file> <source-file>\n" + kUsageBody;

// A scratch directory holding the file "old", in which linkforge runs with a
// configuration of our choosing (none, unless a test writes one).
class LinkforgeTest : public testing::Test {
 protected:
  void SetUp() override { scratch_.write_file("old", "contents\n"); }

  ProcessResult linkforge(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {LINKFORGE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options = options_;
    options.cwd = scratch_.path();
    options.env = environment_with({"TARVOK_CONFIG=" + config_path_});
    options.argv0 = argv0_;
    return run_process(argv, options);
  }

  void write_config(const std::string& text) { scratch_.write_file("tarvok_config", text); }

  bool exists(const std::string& name) const {
    struct stat st;
    return lstat((scratch_ / name).c_str(), &st) == 0;
  }

  // True when `name` is a second name of the file "old".
  bool is_link_to_old(const std::string& name) const {
    struct stat old_stat, new_stat;
    if (stat((scratch_ / "old").c_str(), &old_stat) != 0) return false;
    if (lstat((scratch_ / name).c_str(), &new_stat) != 0) return false;
    return old_stat.st_dev == new_stat.st_dev && old_stat.st_ino == new_stat.st_ino &&
           new_stat.st_nlink == 2;
  }

  ScratchDir scratch_;
  std::string config_path_ = scratch_ / "tarvok_config";
  std::string argv0_ = "/usr/local/bin/linkforge";
  ProcessOptions options_;  // what linkforge() does not set itself
};

TEST_F(LinkforgeTest, MakesTheLinkSilently) {
  ProcessResult r = linkforge({"new", "old"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(is_link_to_old("new"));
}

TEST_F(LinkforgeTest, VerboseReportsTheLinkWhereverTheOptionStands) {
  const std::vector<std::vector<std::string>> cases = {
      {"-v", "new", "old"},        {"-verb", "new", "old"},        {"-verbose", "new", "old"},
      {"-verbose:", "new", "old"}, {"-verbose:yes", "new", "old"}, {"--verbose", "new", "old"},
      {"new", "-v", "old"},        {"new", "old", "-v"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ProcessResult r = linkforge(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "Created hardlink new to existing file old\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(is_link_to_old("new"));
    std::remove((scratch_ / "new").c_str());
  }
}

TEST_F(LinkforgeTest, FailureNamesSourceThenDestinationAndExitsWithTheErrorNumber) {
  scratch_.write_file("taken", "");
  struct {
    std::vector<std::string> args;
    int error;
    std::string source, destination;
  } const cases[] = {
      {{"taken", "old"}, EEXIST, "old", "taken"},
      {{"new", "missing"}, ENOENT, "missing", "new"},
      {{"-v", "new", "missing"}, ENOENT, "missing", "new"},
      {{"no_dir/new", "old"}, ENOENT, "old", "no_dir/new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProcessResult r = linkforge(c.args);
    EXPECT_EQ(r.exit_status, c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to create_hard_link(" + c.source + ", " + c.destination +
                         "): " + std::strerror(c.error) + " (" + std::to_string(c.error) + ")\n");
  }
  EXPECT_FALSE(exists("new"));
}

TEST_F(LinkforgeTest, HelpPrintsUsageToStandardOutputBeforeAnyLinkIsMade) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"-he"},
      {"-hel"},
      {"-help"},
      {"--help"},
      {"new", "old", "-help"},
      {"-help", "new", "old", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ProcessResult r = linkforge(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists("new"));
  }
}

TEST_F(LinkforgeTest, ThirdFileNameIsRejectedBeforeAnythingElse) {
  const std::vector<std::vector<std::string>> cases = {
      {"new", "old", "extra"},
      {"new", "old", "extra", "-help"},
      {"new", "old", "extra", "-v"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ProcessResult r = linkforge(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unknown argument extra\n" + kUsage);
    EXPECT_FALSE(exists("new"));
  }
}

// A missing name must not pass for success: a caller whose variable came
// out empty hears about it.
TEST_F(LinkforgeTest, MissingFileNameIsAnErrorWithUsage) {
  const std::vector<std::vector<std::string>> cases = {{}, {"new"}, {"-v", "new"}, {""}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ProcessResult r = linkforge(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

// argc 0: no program name to take the base name of, and no arguments; the
// option walk must not run on into the environment. (Linux since 5.18 hands
// over one empty name instead, which must read the same.)
TEST_F(LinkforgeTest, EmptyArgumentVectorIsAMissingFileName) {
  options_.empty_argv = true;
  ProcessResult r = linkforge({"new", "old"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage);
  EXPECT_FALSE(exists("new"));
}

TEST_F(LinkforgeTest, DashWordsThatAreNoOptionAreFileNames) {
  const std::vector<std::string> names = {"-",   "-d",        "-de",     "-help:", "-help:x",
                                          "-hx", "-verbosex", "-debugx", "-x",     "---help"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ProcessResult r = linkforge({"-v", name, "old"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "Created hardlink " + name + " to existing file old\n");
    EXPECT_TRUE(is_link_to_old(name));
    std::remove((scratch_ / name).c_str());
  }
}

// Without a name to go by, the usage text and the library's on-error log
// name the program as "linkforge", both.
TEST_F(LinkforgeTest, EmptyArgumentVectorNamesTheProgramLinkforge) {
  write_config("not a setting\n");
  options_.empty_argv = true;
  ProcessResult r = linkforge({});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.err.starts_with(kUsage + "---- linkforge on-error log: begin ----\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("---- linkforge on-error log: end ----\n")) << r.err;
}

TEST_F(LinkforgeTest, UsageNamesTheProgramByItsBaseName) {
  struct {
    std::string argv0, base;
  } const cases[] = {
      {"/usr/bin/linkforge", "linkforge"},
      {"linkforge", "linkforge"},
      {"C:\\tarvok\\bin\\lf.exe", "lf.exe"},
      {"mixed\\dirs/and\\lf", "lf"},
      {"back\\slash/", ""},
      {"trailing\\", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    argv0_ = c.argv0;
    ProcessResult r = linkforge({"-h"});
    EXPECT_EQ(r.out, "Usage: " + c.base + " [ <Optional> ] <destination-file> <source-file>\n" +
                         kUsageBody);
  }
}

// The configuration read is logged at D_FULLDEBUG, so it shows exactly when
// a -debug flags text reached the logger with that category.
TEST_F(LinkforgeTest, DebugFlagsReachTheLoggerInCommandLineOrder) {
  const std::string reading = "tarvok_config: reading configuration from " + config_path_;
  struct {
    std::vector<std::string> args;
    bool full_debug_logged;
  } const cases[] = {
      {{"-debug:D_FULLDEBUG", "new", "old"}, true},
      {{"new", "old", "-deb:D_FULLDEBUG"}, true},
      {{"-debug", "new", "old"}, false},
      {{"-debug:", "new", "old"}, false},
      {{"-debug", "-debug:D_FULLDEBUG", "new", "old"}, true},
      {{"-debug:D_FULLDEBUG", "-debug", "new", "old"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProcessResult r = linkforge(c.args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err.find(reading) != std::string::npos, c.full_debug_logged) << r.err;
    std::remove((scratch_ / "new").c_str());
  }
}

TEST_F(LinkforgeTest, UnknownDebugCategoryIsReported) {
  ProcessResult r = linkforge({"-debug:D_NOSUCH", "new", "old"});
  EXPECT_EQ(r.exit_status, 0);
  // Named by the program, not by the "TOOL" subsystem it logs as.
  EXPECT_EQ(r.err, "linkforge: unknown log category \"D_NOSUCH\" ignored\n");
  EXPECT_TRUE(is_link_to_old("new"));
}

TEST_F(LinkforgeTest, OnErrorLogIsDumpedAtExitOnlyAfterAnError) {
  const std::string bad_config = "GOOD = 1\nthis line is malformed\n";
  const std::string error_line =
      "tarvok_config: configuration error in " + config_path_ + ", line 2: expected NAME = value\n";
  struct {
    std::string config;  // empty: no configuration file
    std::vector<std::string> args;
    bool dumped;
  } const cases[] = {
      {"", {"new", "old"}, false},
      {"GOOD = 1\n", {"new", "old"}, false},
      {bad_config, {"new", "old"}, true},
      {bad_config, {"new"}, true},  // the configuration is read before names are checked
      {bad_config, {"taken", "missing"}, true},  // dumped after the failure line
      {bad_config, {"-help"}, false},            // ends before the configuration is read
      {bad_config, {"a", "b", "c"}, false},      // likewise
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " with config \"" + c.config + "\"");
    std::remove(config_path_.c_str());
    if (!c.config.empty()) write_config(c.config);
    ProcessResult r = linkforge(c.args);
    size_t begin = r.err.find("---- linkforge on-error log: begin ----\n");
    EXPECT_EQ(begin != std::string::npos, c.dumped) << r.err;
    if (c.dumped) {
      // The dump is the last thing written, after whatever the tool reported.
      std::string dump = r.err.substr(begin);
      EXPECT_NE(dump.find(error_line), std::string::npos) << dump;
      EXPECT_TRUE(dump.ends_with(error_line + "---- linkforge on-error log: end ----\n")) << dump;
    }
    std::remove((scratch_ / "new").c_str());
  }
}

// A configuration that cannot be read ends the run promptly, the link made,
// with the reason at the end of the dumped line, however long the line.
TEST_F(LinkforgeTest, UnreadableConfigurationIsReportedPromptlyWithItsReason) {
  std::string fifo = scratch_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  struct {
    std::string config_path;
    std::string reason;  // the end of the dumped error line
  } const cases[] = {
      {"/" + std::string(4999, 'c'), ": File name too long\n"},
      {"/dev/zero", "/dev/zero is a character device, not a regular file\n"},
      {fifo, fifo + " is a FIFO, not a regular file\n"},
      // A file that never ends its first line.
      {"/proc/self/pagemap", "/proc/self/pagemap, line 1: line longer than 1048576 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ProcessOptions options;
    options.cwd = scratch_.path();
    options.env = environment_with({"TARVOK_CONFIG=" + c.config_path});
    options.time_limit_seconds = 10;
    ProcessResult r = run_process({LINKFORGE_PATH, "new", "old"}, options);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(is_link_to_old("new"));
    EXPECT_TRUE(r.err.ends_with(c.reason + "---- linkforge on-error log: end ----\n")) << r.err;
    std::remove((scratch_ / "new").c_str());
  }
}

// The report of a link made is lost on a full disk: the link stays, the
// status says that the report was lost, and the on-error log still follows.
TEST_F(LinkforgeTest, LostReportIsAWriteErrorButTheLinkStaysMade) {
  write_config("not a setting\n");
  options_.stdout_path = "/dev/full";
  ProcessResult r = linkforge({"-v", "new", "old"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(
      r.err.starts_with("linkforge: write error: No space left on device\n"
                        "---- linkforge on-error log: begin ----\n"))
      << r.err;
  EXPECT_TRUE(is_link_to_old("new"));
}

// A configuration too big for the memory there is is an error of that read,
// not the end of the run: the link is made and the reason reported.
TEST_F(LinkforgeTest, ConfigurationTooBigForMemoryDoesNotStopTheLink) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' run-time libraries do not start under an address-space limit";
#endif
  // linkforge starts in under 8 MiB.
  constexpr unsigned long kAddressSpaceBytes = 16 << 20;
  constexpr size_t kConfigBytes = 20 << 20;
  write_config("EARLY = 1\n" + many_settings(kConfigBytes));
  options_.max_address_space = kAddressSpaceBytes;
  ProcessResult r = linkforge({"-v", "new", "old"});
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "Created hardlink new to existing file old\n");
  EXPECT_TRUE(is_link_to_old("new"));
  EXPECT_NE(
      r.err.find("tarvok_config: cannot read configuration file " + config_path_ + " at line "),
      std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with(": Cannot allocate memory\n---- linkforge on-error log: end ----\n"))
      << r.err;
}

TEST_F(LinkforgeTest, BadConfigurationDoesNotStopTheLink) {
  write_config("not a setting\n");
  ProcessResult r = linkforge({"-v", "new", "old"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "Created hardlink new to existing file old\n");
  EXPECT_TRUE(is_link_to_old("new"));
}

}  // namespace
