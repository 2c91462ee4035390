// The test support's own promise about time limits: a program that runs
// past its limit is ended, with whatever it started, and the test that ran
// it fails saying so, rather than waiting on it or taking its end for an
// answer of the program's.
#include "process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "required_tool.h"
#include "strace_fault.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;

TEST(TimeLimit, EndsAProgramThatRunsPastItAndFailsTheTest) {
  TARVOK_REQUIRE_TOOL("sleep", "coreutils");
  TARVOK_REQUIRE_TOOL("strace", "strace");
  const std::string sleep = testing_support::find_tool("sleep");
  struct Case {
    const char* what;
    bool traced;  // strace keeps SIGALRM for itself, and its program outlives it
  };
  for (const Case& c : {Case{"run alone", false}, Case{"run under strace", true}}) {
    SCOPED_TRACE(c.what);
    ProcessOptions options;
    options.time_limit_seconds = 1;
    ProcessResult result;
    // The sleep is far longer than the limit: a run that waits for its end
    // has missed the limit.
    auto start = std::chrono::steady_clock::now();
    EXPECT_NONFATAL_FAILURE(
        result = c.traced ? testing_support::run_traced({"-o", "/dev/null"}, {sleep, "30"}, options)
                          : testing_support::run_process({sleep, "30"}, options),
        "ran past its time limit of 1 s");
    EXPECT_EQ(result.exit_status, -1);
    EXPECT_EQ(result.term_signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
        << "the run was waited for to its end";
  }
}

}  // namespace
