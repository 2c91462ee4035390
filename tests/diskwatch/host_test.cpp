// Tests of diskwatch_host, the small host program, run as a real process:
// what it prints for a directory and how it treats its command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

namespace {

using testing_support::allocated_bytes;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_process;
using testing_support::ScratchDir;

// Runs the host, killed after a while: a bad -repeat must not measure for ever.
ProcessResult run_host(std::vector<std::string> args) {
  args.insert(args.begin(), DISKWATCH_HOST_PATH);
  ProcessOptions options;
  options.time_limit_seconds = 10;
  return run_process(args, options);
}

TEST(DiskwatchHost, PrintsTheFiguresOfTheWalk) {
  ScratchDir dir;
  std::string once = dir.write_file("once", std::string(6000, 'o'));
  std::string twice = dir.write_file("twice", std::string(9000, 't'));
  ASSERT_EQ(link(twice.c_str(), (dir / "twice_again").c_str()), 0);

  struct Case {
    std::vector<std::string> options;
    long long size;
    int count;
  };
  for (const Case& c : {Case{{}, allocated_bytes(once) + allocated_bytes(twice), 3},
                        Case{{"-skipmultilink"}, allocated_bytes(once), 1},
                        Case{{"-priv", "PRIV_FILE_OWNER", "-repeat", "3"},
                             allocated_bytes(once) + allocated_bytes(twice),
                             3}}) {
    std::vector<std::string> args = c.options;
    args.push_back(dir.path());
    ProcessResult result = run_host(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "execute_size " + std::to_string(c.size) + "\nfile_count " +
                              std::to_string(c.count) + "\n");
  }
}

// The walk reports a start it cannot measure as 0 and 0 with one D_ERROR
// line; the host must not pass that off as an empty directory.
TEST(DiskwatchHost, StartThatCannotBeMeasuredFailsWithTheReason) {
  ScratchDir scratch;
  std::string file = scratch.write_file("plain_file", "x");
  std::string unreadable = scratch / "unreadable";
  ASSERT_EQ(mkdir(unreadable.c_str(), 0), 0);
  struct {
    std::string start;
    std::string reason;
    bool applies;
  } const cases[] = {
      {"/nonexistent/job_dir", "/nonexistent/job_dir: No such file or directory", true},
      {file, file + ": Not a directory", true},
      // Root reads a directory whatever its mode.
      {unreadable, unreadable + ": Permission denied", geteuid() != 0},
  };
  for (const auto& c : cases) {
    if (!c.applies) continue;
    SCOPED_TRACE(c.start);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"-repeat", "3"}, {"-debug"}}) {
      std::vector<std::string> args = options;
      args.push_back(c.start);
      ProcessResult result = run_host(args);
      EXPECT_EQ(result.exit_status, 1) << testing::PrintToString(args);
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    }
  }
}

TEST(DiskwatchHost, RejectsBadCommandLines) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"-priv", "PRIV_NOBODY", "/tmp"},
                                             {"-priv"},
                                             {"-repeat", "0", "/tmp"},
                                             {"-repeat", "99999999999999999999", "/tmp"},
                                             {"-repeat", "-99999999999999999999", "/tmp"},
                                             {"-repeat", "12x", "/tmp"},
                                             {"-bogus", "/tmp"},
                                             {"/tmp", "/var"}}) {
    ProcessResult result = run_host(args);
    EXPECT_EQ(result.term_signal, 0) << testing::PrintToString(args);
    EXPECT_EQ(result.exit_status, 1) << testing::PrintToString(args);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
  }
  ProcessResult help = run_host({"-help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out.rfind("Usage: diskwatch_host", 0), 0u);
}

TEST(DiskwatchHost, VersionNamesTheProgramAndTheProjectVersion) {
  for (const char* option : {"-version", "--version"}) {
    ProcessResult result = run_host({option});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, std::string("diskwatch_host (Tarvok) ") + TARVOK_VERSION + "\n");
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
