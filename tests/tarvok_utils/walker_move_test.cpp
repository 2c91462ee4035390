// A directory moved from where the walk has not been into a directory the
// walk is reading, at the moment its listing has passed: the walk cannot
// count it, and says that its figures are a lower bound. utils_probe walks
// under strace, which signals it at the chosen read of that directory, and
// the probe moves the directory then.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "strace_fault.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_traced;
using testing_support::ScratchDir;

void make_dir(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
}

// TOP/s/{late/payload/{inner, f0 ... f9}, early}, early listed first. The
// payload moves into early at the second read of early, the one that finds
// the end of its listing: the first read listed it empty. The walk has not
// been in late yet, and no longer finds the payload there; it is exact (had
// it walked the payload) or says lower bound, never short without a word.
TEST(WalkerMoves, DirectoryMovedInBehindAListingMakesALowerBound) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs a signal handler at its own later point, so the probe's "
                  "move cannot land at the chosen read";
#endif
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir scratch;
  const std::string top = std::filesystem::canonical(scratch.path());
  const std::string start = top + "/s";
  ASSERT_NO_FATAL_FAILURE(make_dir(start));
  ASSERT_NO_FATAL_FAILURE(make_dir(start + "/x"));
  ASSERT_NO_FATAL_FAILURE(make_dir(start + "/y"));
  // early is the one the walk lists, and so reads, first.
  std::string early, late;
  for (const auto& entry : std::filesystem::directory_iterator(start))
    (early.empty() ? early : late) = entry.path().string();
  for (const std::string& dir : {late + "/payload", late + "/payload/inner"})
    ASSERT_NO_FATAL_FAILURE(make_dir(dir));
  for (int file = 0; file < 10; ++file)
    scratch.write_file(late.substr(top.size() + 1) + "/payload/f" + std::to_string(file),
                       std::string(5000, 'p'));
  ProcessOptions process;
  process.time_limit_seconds = 20;
  process.env = testing_support::environment_with(
      {"UTILS_PROBE_MOVE_FROM=" + late + "/payload", "UTILS_PROBE_MOVE_TO=" + early + "/payload"});
  ProcessResult result =
      run_traced({"-o", "/dev/null", "-P", early, "-e", "inject=getdents64:signal=SIGUSR1:when=2"},
                 {UTILS_PROBE_PATH, "walk", start}, process);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  ASSERT_EQ(result.err.find("the move failed"), std::string::npos) << result.err;
  ASSERT_TRUE(std::filesystem::exists(early + "/payload")) << "the probe moved nothing:\n"
                                                           << result.out << result.err;
  long long total = -1;
  size_t count = 0;
  ASSERT_EQ(std::sscanf(result.out.c_str(), "figures %lld %zu", &total, &count), 2) << result.out;
  // The whole tree is 14 entries: the payload's 12, late and early.
  if (result.out.find("outcome lower bound") == std::string::npos) {
    EXPECT_EQ(count, 14u) << "short without a word:\n" << result.out << result.err;
  } else {
    EXPECT_NE(result.err.find("came in where the listing had passed"), std::string::npos)
        << result.err;
  }
}

}  // namespace
