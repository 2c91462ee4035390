// Every program we build, run with its standard output on a full device,
// closed, or failing only when it is closed at exit: the lost output is
// reported as a write error with status 1, never passed off as success; and
// run with a standard descriptor closed and no /dev/null to take its place:
// the run ends before any file is opened.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "expected_report.h"
#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "strace_fault.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_in_child;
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

// One ordinary run of every program.
std::vector<ProgramCase> every_program() {
  const std::vector<std::string> no_config = {"TARVOK_CONFIG=/nonexistent/tarvok_config"};
  return {
      {"linkforge", {LINKFORGE_PATH, "-verbose", "new", "old"}, no_config},
      {"linkforge", {LINKFORGE_PATH, "-help"}, no_config},
      {"defaults_dump", {DEFAULTS_DUMP_PATH, "p", "q"}, {}},
      {"diskwatch_host", {DISKWATCH_HOST_PATH, "."}, {}},
      {"diskwatch_host", {DISKWATCH_HOST_PATH, "-help"}, {}},
      {"envprobe", {ENVPROBE_PATH}, envprobe_testing::contract_environment()},
  };
}

TEST(StandardStreams, LostStandardOutputIsAWriteErrorWithStatusOne) {
  const LostOutput losses[] = {
      {"on /dev/full", "/dev/full", "No space left on device"},
      {"closed", nullptr, "Bad file descriptor"},
  };
  for (const ProgramCase& program : every_program()) {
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

// A failure that only the close of standard output at exit reports (as a
// file system that writes back on close may): everything was written, yet
// it is a write error with status 1. The close of the file that standard
// output is fails with EIO, under strace.
TEST(StandardStreams, ErrorThatOnlyTheCloseAtExitReportsIsAWriteErrorWithStatusOne) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  for (const ProgramCase& program : every_program()) {
    SCOPED_TRACE(testing::PrintToString(program.argv));
    ScratchDir scratch;
    scratch.write_file("old", "contents\n");
    // Made first, so that both runs find the same files (diskwatch_host counts them).
    const std::string standard_output =
        std::filesystem::canonical(scratch.write_file("standard_output", ""));
    ProcessOptions options;
    options.cwd = scratch.path();
    options.env = program.env;
    const std::string written = run_process(program.argv, options).out;
    std::remove((scratch / "new").c_str());  // linkforge's link, made again below
    options.stdout_path = standard_output;
    ProcessResult result = testing_support::run_under_strace(
        {options.stdout_path}, "close:error=EIO", program.argv, options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, std::string(program.program) + ": write error: Input/output error\n");
    EXPECT_EQ(read_file(options.stdout_path), written);
  }
}

// Mounts an empty file system on /dev in a mount namespace of this process's
// own, so that /dev/null is gone for it alone: as root, or in a user
// namespace of its own where the system lets an ordinary user have one.
// Returns false when it cannot.
bool hide_dev_null() {
  bool own_namespace = unshare(CLONE_NEWNS) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
  return own_namespace && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/dev", "tmpfs", 0, nullptr) == 0;
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename());
  return names;
}

// A closed standard descriptor that cannot be reopened on /dev/null would be
// taken by the next file opened. The program says so with the reason (when
// standard error is open to say it) and ends with status 1 before opening
// anything: no link made, no file written.
TEST(StandardStreams, ClosedDescriptorWithoutDevNullEndsTheRunBeforeAnyFileIsOpened) {
  if (run_in_child([] { return hide_dev_null() ? 0 : 1; }).exit_status != 0)
    GTEST_SKIP() << "cannot mount in a mount namespace of our own here (as root, or as this "
                    "user in a user namespace of its own)";
  for (const ProgramCase& program : every_program()) {
    for (int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      SCOPED_TRACE(testing::PrintToString(program.argv) + " with descriptor " +
                   std::to_string(closed) + " closed");
      ScratchDir scratch;
      scratch.write_file("old", "contents\n");
      ProcessOptions options;
      options.cwd = scratch.path();
      options.env = program.env;
      options.before_exec = [&] { return hide_dev_null() && close(closed) == 0; };
      ProcessResult result = run_process(program.argv, options);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, closed == STDERR_FILENO
                                ? ""
                                : std::string(program.program) +
                                      ": cannot open /dev/null for a closed standard descriptor: "
                                      "No such file or directory\n");
      EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"old"});
    }
  }
}

}  // namespace
