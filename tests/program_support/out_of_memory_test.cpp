// Every program we build, run under address-space limits from the least it
// starts with up to enough: it does its work, or says that it ran out of
// memory and ends with status 1; it never aborts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_process;
using testing_support::ScratchDir;

// Exit status of a program that the loader could not start.
constexpr int kLoaderFailed = 127;
// Limits tried: from where the loader cannot start the program, in steps of
// a few pages, up to where it does its work. The ceiling is far above what
// any of them needs.
constexpr unsigned long kFloorBytes = 1 << 20;
constexpr unsigned long kCeilingBytes = 64 << 20;
constexpr unsigned long kStepBytes = 8 << 10;

struct ProgramCase {
  const char* program;
  std::vector<std::string> argv;  // run in a scratch directory holding the file "old"
  // What it may say on standard error when memory runs out.
  std::vector<std::string> out_of_memory;
};

class OutOfMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' run-time libraries do not start under an address-space limit";
#endif
    scratch_.write_file("old", "contents\n");
  }

  // Runs the program under `limit` bytes of address space (none: 0).
  ProcessResult run(const ProgramCase& program, unsigned long limit) {
    ProcessOptions options;
    options.cwd = scratch_.path();
    options.env = {"TARVOK_CONFIG=/nonexistent/tarvok_config"};
    options.max_address_space = limit;
    ProcessResult result = run_process(program.argv, options);
    // linkforge's link, so that the next run makes it again.
    std::remove((scratch_ / "new").c_str());
    return result;
  }

  // The least limit, to kStepBytes, under which the loader starts the program.
  unsigned long least_limit_that_starts(const ProgramCase& program) {
    unsigned long fails = kFloorBytes, starts = kCeilingBytes;
    while (starts - fails > kStepBytes) {
      unsigned long middle = fails + (starts - fails) / 2;
      if (run(program, middle).exit_status == kLoaderFailed)
        fails = middle;
      else
        starts = middle;
    }
    return starts;
  }

  ScratchDir scratch_;
};

TEST_F(OutOfMemoryTest, EveryLimitEndsInTheWorkOrInOutOfMemoryWithStatusOne) {
  const ProgramCase programs[] = {
      {"linkforge", {LINKFORGE_PATH, "-verbose", "new", "old"}, {"linkforge: out of memory\n"}},
      {"diskwatch_host", {DISKWATCH_HOST_PATH, "."}, {"diskwatch_host: out of memory\n"}},
      // When the stream of its new file is what cannot be allocated, and
      // there is still room for the reason, it says why that file failed.
      {"defaults_dump",
       {DEFAULTS_DUMP_PATH},
       {"defaults_dump: out of memory\n",
        "defaults_dump: param_perl_input: Cannot allocate memory\n"}},
  };
  for (const ProgramCase& program : programs) {
    SCOPED_TRACE(program.program);
    ProcessResult unlimited = run(program, 0);
    ASSERT_EQ(unlimited.exit_status, 0) << unlimited.err;
    int out_of_memory_runs = 0;
    bool done = false;
    for (unsigned long limit = least_limit_that_starts(program) - kStepBytes;
         !done && limit < kCeilingBytes; limit += kStepBytes) {
      SCOPED_TRACE("address-space limit " + std::to_string(limit));
      ProcessResult r = run(program, limit);
      if (r.exit_status == kLoaderFailed) continue;
      done = r.exit_status == 0;
      if (done) {
        EXPECT_EQ(r.out, unlimited.out);
      } else {
        EXPECT_EQ(r.exit_status, 1) << "killed by signal " << r.term_signal << ": " << r.err;
        EXPECT_THAT(program.out_of_memory, testing::Contains(r.err));
        ++out_of_memory_runs;
      }
    }
    EXPECT_TRUE(done);
    // Something past the loader needs memory, so some limit falls short of it.
    EXPECT_GT(out_of_memory_runs, 0);
  }
}

}  // namespace
