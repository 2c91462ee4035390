// Every program we build, run with its standard output on a full device or
// closed: the lost output is reported as a write error with status 1, never
// passed off as success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_report.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_process;
using testing_support::ScratchDir;

// A run that succeeds, with output, when standard output works.
struct ProgramCase {
  const char* program;            // its name in messages
  std::vector<std::string> argv;  // relative names resolve in the scratch directory
  std::vector<std::string> env;   // its whole environment
};

struct LostOutput {
  const char* label;
  const char* stdout_path;  // nullptr: closed
  const char* reason;
};

TEST(StandardStreams, LostStandardOutputIsAWriteErrorWithStatusOne) {
  const std::vector<std::string> no_config = {"TARVOK_CONFIG=/nonexistent/tarvok_config"};
  const ProgramCase programs[] = {
      {"linkforge", {LINKFORGE_PATH, "-verbose", "new", "old"}, no_config},
      {"linkforge", {LINKFORGE_PATH, "-help"}, no_config},
      {"defaults_dump", {DEFAULTS_DUMP_PATH, "p", "q"}, {}},
      {"diskwatch_host", {DISKWATCH_HOST_PATH, "."}, {}},
      {"diskwatch_host", {DISKWATCH_HOST_PATH, "-help"}, {}},
      {"envprobe", {ENVPROBE_PATH}, envprobe_testing::contract_environment()},
  };
  const LostOutput losses[] = {
      {"on /dev/full", "/dev/full", "No space left on device"},
      {"closed", nullptr, "Bad file descriptor"},
  };
  for (const ProgramCase& program : programs) {
    for (const LostOutput& loss : losses) {
      SCOPED_TRACE(testing::PrintToString(program.argv) + " with standard output " + loss.label);
      ScratchDir scratch;
      scratch.write_file("old", "contents\n");
      ProcessOptions options;
      options.cwd = scratch.path();
      options.env = program.env;
      if (loss.stdout_path != nullptr)
        options.stdout_path = loss.stdout_path;
      else
        options.stdout_closed = true;
      ProcessResult result = run_process(program.argv, options);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err, std::string(program.program) + ": write error: " + loss.reason + "\n");
    }
  }
}

}  // namespace
