// Tests of diskwatch_host reading a job's tree as its owner while the kernel
// refuses a step of the identity switch (refusals injected with strace):
// what the user sees on the way in, and on the way back, where the process
// must end rather than go on as the owner.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <iterator>
#include <string>
#include <vector>

#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "strace_fault.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_process;
using testing_support::ScratchDir;

// The owner of the job directory: not root, so that PRIV_USER switches.
constexpr uid_t kJobOwner = 54321;

// The supplementary groups that the host starts with, as under
// `setpriv --groups 4,24,27`: a list that is read with two calls.
constexpr gid_t kHostGroups[] = {4, 24, 27};

// diskwatch_host -priv PRIV_USER [-debug] DIR under strace, with `injection`
// (such as "setgroups:error=EPERM:when=2"), the groups above and no core
// dump.
ProcessResult run_host_refused(const std::string& injection, const std::string& dir, bool debug) {
  std::vector<std::string> args = {DISKWATCH_HOST_PATH, "-priv", "PRIV_USER"};
  if (debug) args.push_back("-debug");
  args.push_back(dir);
  ProcessOptions options;
  options.time_limit_seconds = 20;
  options.before_exec = [] {
    const rlimit no_core{0, 0};
    return setrlimit(RLIMIT_CORE, &no_core) == 0 &&
           setgroups(std::size(kHostGroups), kHostGroups) == 0;
  };
  return testing_support::run_traced({"-o", "/dev/null", "-e", "inject=" + injection}, args,
                                     options);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A refusal while taking the owner's identity is the walk's failure, with
// the kernel's own reason, and leaves nothing to give back; a refusal
// while giving the identity back, whatever its error, ends the process,
// and the line that says why, with that error, reaches standard error
// once, with or without -debug (which also shows the walk's D_ERROR
// lines). Groups that cannot be read fail the walk before anything is
// switched; a list that grew between sizing and reading it is read again.
TEST(DiskwatchHostIdentity, RefusedSwitchIsReportedWithTheKernelsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "reading as the directory's owner needs root";
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir job;
  const std::string output = job.write_file("output", "o");
  ASSERT_EQ(chown(job.path().c_str(), kJobOwner, kJobOwner), 0);
  ASSERT_EQ(chown(output.c_str(), kJobOwner, kJobOwner), 0);
  const std::string figures = "execute_size " +
                              std::to_string(testing_support::allocated_bytes(output)) +
                              "\nfile_count 1\n";
  const std::string not_taken =
      "diskwatch_host: " + job.path() + ": cannot take the owner's identity: ";
  const std::string not_given_back = "fs_identity: cannot give the thread back its own ";

  struct Case {
    const char* injection;
    bool debug;
    std::string failure;         // the host's own failure line, "" when it measures or aborts
    const char* not_given_back;  // when it must abort: "STEP: REASON" it says
  };
  for (const Case& c : {
           // The first setgroups takes the owner's groups; the second gives
           // the thread's own back.
           Case{"setgroups:error=EINVAL:when=1", false, not_taken + "Invalid argument\n", nullptr},
           Case{"setgroups:error=EPERM:when=2", false, "", "groups: Operation not permitted"},
           Case{"setgroups:error=EPERM:when=2", true, "", "groups: Operation not permitted"},
           Case{"setgroups:error=ENOMEM:when=2", false, "", "groups: Cannot allocate memory"},
           // The first capset takes the thread's capabilities away once it
           // reads as the owner; the second gives them back.
           Case{"capset:error=EPERM:when=1", false, not_taken + "Operation not permitted\n",
                nullptr},
           Case{"capset:error=EPERM:when=2", false, "", "capabilities: Operation not permitted"},
           Case{"capset:error=EINVAL:when=2", false, "", "capabilities: Invalid argument"},
           // setfsuid takes the owner's fsuid and reads it back, then gives
           // the thread's own back and reads that back.
           Case{"setfsuid:error=EINVAL:when=3", false, "", "fsuid: Invalid argument"},
           Case{"setfsuid:error=ENOMEM:when=4", false, "", "fsuid: Cannot allocate memory"},
           // The first getgroups sizes the list, the second reads it.
           Case{"getgroups:error=ENOMEM:when=1", false, not_taken + "Cannot allocate memory\n",
                nullptr},
           Case{"getgroups:error=EFAULT:when=2", false, not_taken + "Bad address\n", nullptr},
           Case{"getgroups:error=EINVAL:when=2", false, "", nullptr},
       }) {
    SCOPED_TRACE(std::string(c.injection) + (c.debug ? " -debug" : ""));
    ProcessResult result = run_host_refused(c.injection, job.path(), c.debug);
    if (c.not_given_back == nullptr) {
      EXPECT_EQ(result.exit_status, c.failure.empty() ? 0 : 1);
      EXPECT_EQ(result.out, c.failure.empty() ? figures : "");
      EXPECT_EQ(result.err, c.failure);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.term_signal, SIGABRT) << result.err;
      EXPECT_EQ(occurrences(result.err, not_given_back), 1u) << result.err;
      EXPECT_NE(result.err.find(not_given_back + c.not_given_back + "; ending the process\n"),
                std::string::npos)
          << result.err;
    }
  }
}

}  // namespace
