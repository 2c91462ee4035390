// Tests of diskwatch_host, the small host program, run as a real process:
// what it prints for a directory and how it treats its command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// As root, -priv reaches the walk with the state it names: the two states
// that read as the directory's owner leave out what the owner may not read,
// every other state reads it all.
TEST(DiskwatchHost, PrivilegeStateReachesTheWalk) {
  if (geteuid() != 0) GTEST_SKIP() << "reading as the directory's owner needs root";
  constexpr uid_t kNobody = 65534;
  ScratchDir job;
  std::string output = job.write_file("output", std::string(3000, 'o'));
  std::string root_only = job / "root_only";
  ASSERT_EQ(mkdir(root_only.c_str(), 0700), 0);
  std::string secret = job.write_file("root_only/secret", std::string(50000, 's'));
  ASSERT_EQ(chown(job.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(output.c_str(), kNobody, kNobody), 0);

  const long long owner_bytes = allocated_bytes(output) + allocated_bytes(root_only);
  const std::string as_owner = "execute_size " + std::to_string(owner_bytes) + "\nfile_count 2\n";
  const std::string as_root =
      "execute_size " + std::to_string(owner_bytes + allocated_bytes(secret)) + "\nfile_count 3\n";
  struct Case {
    const char* state;
    const std::string& expected;
  };
  for (const Case& c :
       {Case{"PRIV_UNKNOWN", as_root}, Case{"PRIV_ROOT", as_root}, Case{"PRIV_TARVOK", as_root},
        Case{"PRIV_TARVOK_FINAL", as_root}, Case{"PRIV_USER", as_owner},
        Case{"PRIV_USER_FINAL", as_root}, Case{"PRIV_FILE_OWNER", as_owner}}) {
    ProcessResult result = run_host({"-priv", c.state, job.path()});
    EXPECT_EQ(result.exit_status, 0) << c.state << ": " << result.err;
    EXPECT_EQ(result.out, c.expected) << c.state;
  }
}

}  // namespace
