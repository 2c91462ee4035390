// The out-of-memory guard at the moment the C++ runtime terminates the
// program: what counts as running out of memory (and then ends the program
// at once, with its status and message), and what is left to the runtime's
// own handler and message. Each case ends a child process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "out_of_memory.h"
#include "process.h"

namespace {

using testing_support::ProcessResult;
using testing_support::run_in_child;

// What the guarded program exits with for want of memory: not 1, so that
// it shows that the guard's status was used.
constexpr int kOutOfMemoryStatus = 3;

// Written by an exit handler, should one run.
constexpr char kExitHandlerRan[] = "exit handler ran\n";

void say_exit_handler_ran() {
  ssize_t ignored = write(STDOUT_FILENO, kExitHandlerRan, sizeof kExitHandlerRan - 1);
  (void)ignored;
}

// Runs `thrower` where no exception may pass, so that what it throws makes
// the runtime call std::terminate with that exception in flight.
void let_nothing_pass(const std::function<void()>& thrower) noexcept { thrower(); }

struct TerminationCase {
  const char* label;
  int guards;                  // how often main calls guard_out_of_memory
  std::function<void()> ends;  // ends the program through std::terminate
  // Empty: ended as out of memory. Else a part of what the runtime's own
  // handler says before it aborts.
  std::string runtime_says;
};

void PrintTo(const TerminationCase& c, std::ostream* out) { *out << c.label; }

class OutOfMemoryGuardTest : public testing::TestWithParam<TerminationCase> {};

TEST_P(OutOfMemoryGuardTest, EndsAsOutOfMemoryOnlyForWantOfMemory) {
  const TerminationCase& c = GetParam();
  ProcessResult result = run_in_child([&] {
    std::atexit(say_exit_handler_ran);
    for (int i = 0; i < c.guards; ++i) guard_out_of_memory(kOutOfMemoryStatus);
    c.ends();
    return 0;
  });
  if (c.runtime_says.empty()) {
    // At once: no exit handler runs when memory may be short and locks held.
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_status, kOutOfMemoryStatus);
    EXPECT_EQ(result.err, std::string(program_name()) + ": out of memory\n");
    EXPECT_EQ(result.out, "");
  } else {
    EXPECT_EQ(result.term_signal, SIGABRT) << result.err;
    EXPECT_NE(result.err.find(c.runtime_says), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("out of memory"), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Terminations, OutOfMemoryGuardTest,
    testing::Values(
        TerminationCase{"BadAllocInFlight", 1,
                        [] { let_nothing_pass([] { throw std::bad_alloc(); }); }, ""},
        TerminationCase{"BadArrayNewLengthInFlight", 1,
                        [] { let_nothing_pass([] { throw std::bad_array_new_length(); }); }, ""},
        // How the runtime ends a program that has no memory left even for
        // the exception object of a failed allocation.
        TerminationCase{"NoExceptionRightAfterAFailedAllocation", 1,
                        [] {
                          errno = ENOMEM;
                          std::terminate();
                        },
                        ""},
        TerminationCase{"NoExceptionInFlight", 1,
                        [] {
                          errno = 0;
                          std::terminate();
                        },
                        "terminate called without an active exception"},
        TerminationCase{"OtherExceptionInFlight", 1,
                        [] { let_nothing_pass([] { throw std::runtime_error("disk on fire"); }); },
                        "terminate called after throwing an instance of 'std::runtime_error'\n"
                        "  what():  disk on fire"},
        TerminationCase{"OtherExceptionInFlightGuardedTwice", 2,
                        [] { let_nothing_pass([] { throw std::runtime_error("disk on fire"); }); },
                        "terminate called after throwing an instance of 'std::runtime_error'\n"
                        "  what():  disk on fire"}),
    [](const testing::TestParamInfo<TerminationCase>& info) {
      return std::string(info.param.label);
    });

}  // namespace
