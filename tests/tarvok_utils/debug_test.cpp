// Tool logging: which categories reach the log, the line format, the
// report of unknown category names, the bounds of the on-error buffer and
// the count of D_ERROR lines; the line that ends the process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cwchar>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"
#include "tarvok/tarvok_debug.h"
#include "tarvok_debug_testing.h"

namespace {

using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::ScratchDir;

// The name our diagnostics start with, in a child of this test program.
const std::string kProgram = "tarvok_utils_test";

// Logs one line of each category and returns what reached the log file.
std::string log_each_category(const char* flags) {
  ScratchDir scratch;
  std::string log_path = scratch / "log";
  EXPECT_EQ(dprintf_config_tool("TEST", flags, log_path.c_str()), 0);
  dprintf(D_ALWAYS, "always %d", 1);
  dprintf(D_ERROR, "error %s", "two");
  dprintf(D_FULLDEBUG, "full debug %c", '3');
  return read_file(log_path);
}

TEST(DprintfConfigTool, WritesTheNamedCategoriesAndAlwaysDAlways) {
  struct {
    const char* flags;
    bool error, full_debug;
  } const cases[] = {
      {nullptr, true, false},
      {"", false, false},
      {"D_ALWAYS", false, false},
      {"D_ERROR", true, false},
      {"D_FULLDEBUG", false, true},
      {"D_ERROR D_FULLDEBUG", true, true},
      {"d_error,d_fulldebug", true, true},
      {" D_FULLDEBUG | D_ERROR ", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags ? c.flags : "(null)");
    std::string log = log_each_category(c.flags);
    EXPECT_NE(log.find("always 1\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("error two\n") != std::string::npos, c.error) << log;
    EXPECT_EQ(log.find("full debug 3\n") != std::string::npos, c.full_debug) << log;
  }
}

TEST(Dprintf, WritesOneTimeStampedLinePerCall) {
  ScratchDir scratch;
  std::string log_path = scratch / "log";
  dprintf_config_tool("TEST", "D_ALWAYS", log_path.c_str());
  dprintf(D_ALWAYS, "no newline");
  dprintf(D_ALWAYS, "own newline\n");
  std::string long_text(5000, 'x');
  dprintf(D_ALWAYS, "%s", long_text.c_str());
  // Percent signs in arguments are data, not formats.
  dprintf(D_ALWAYS, "%s", "100% %s %n");
  // A lone UTF-16 surrogate is no character in any locale.
  dprintf(D_ALWAYS, "%lc", static_cast<wint_t>(0xD800));
  std::string stamp = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(
      read_file(log_path),
      std::regex(stamp + "no newline\n" + stamp + "own newline\n" + stamp + long_text + "\n" +
                 stamp + "100% %s %n\n" + stamp + "tarvok_debug: unformattable log message\n")))
      << read_file(log_path);
}

TEST(DprintfConfigTool, ReportsUnknownCategoriesAndKeepsTheKnownOnes) {
  ScratchDir scratch;
  std::string log_path = scratch / "log";
  ProcessResult result = run_in_child([&] {
    int status = dprintf_config_tool("TEST", "D_ERROR D_NOSUCH,D_FULL", log_path.c_str());
    dprintf(D_ERROR, "still logged");
    return -status;
  });
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, kProgram + ": unknown log category \"D_NOSUCH\" ignored\n" + kProgram +
                            ": unknown log category \"D_FULL\" ignored\n");
  EXPECT_NE(read_file(log_path).find("still logged\n"), std::string::npos);
}

TEST(DprintfConfigTool, UnopenableLogFileFallsBackToStandardError) {
  ScratchDir scratch;
  std::string bad_path = scratch / "missing_dir/log";
  ProcessResult result = run_in_child([&] {
    int status = dprintf_config_tool("TEST", "D_ALWAYS", bad_path.c_str());
    dprintf(D_ALWAYS, "to stderr instead");
    return -status;
  });
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find(kProgram + ": cannot open log file " + bad_path +
                            ": No such file or directory; logging to standard error\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("to stderr instead\n"), std::string::npos) << result.err;
}

// The lines of an on-error dump, frame lines left out.
std::vector<std::string> dumped_lines(const std::string& dump) {
  const std::string begin = "---- " + kProgram + " on-error log: begin ----\n";
  const std::string end = "---- " + kProgram + " on-error log: end ----\n";
  EXPECT_TRUE(dump.starts_with(begin) && dump.ends_with(end)) << dump;
  if (!dump.starts_with(begin) || !dump.ends_with(end)) return {};
  std::istringstream body(dump.substr(begin.size(), dump.size() - begin.size() - end.size()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(body, line);) lines.push_back(line + "\n");
  return lines;
}

// The buffer keeps the last 256 lines; a line longer than 1024 bytes keeps
// its first 512 bytes and its end, so that the reason at the end survives.
TEST(OnErrorBuffer, KeepsTheLast256LinesAndTheEndsOfLongLines) {
  constexpr size_t kMaxLines = 256;
  constexpr size_t kMaxLineBytes = 1024;
  constexpr size_t kHeadBytes = 512;
  const std::string stamp = "01/02/03 04:05:06 ";  // every time stamp is this long
  struct {
    size_t bytes;  // of the whole line, time stamp and newline included
    bool cut;
  } const cases[] = {
      {kMaxLineBytes - 1, false}, {kMaxLineBytes, false}, {kMaxLineBytes + 1, true}, {5000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string tail = ": the reason";
    std::string text = std::string(c.bytes - stamp.size() - tail.size() - 1, 'x') + tail;
    ProcessResult result = run_in_child([&] {
      dprintf_config_tool_on_error("D_ERROR");
      dprintf_OnExitDumpOnErrorBuffer(stderr);
      for (size_t i = 0; i < kMaxLines + 10; ++i) dprintf(D_ERROR, "line %zu", i);
      dprintf(D_ALWAYS, "not an error, not kept");
      dprintf(D_ERROR, "%s", text.c_str());
      return 0;
    });
    EXPECT_EQ(result.exit_status, 0);
    std::vector<std::string> lines = dumped_lines(result.err);
    ASSERT_EQ(lines.size(), kMaxLines);
    // The 11 oldest of the 267 lines are gone.
    EXPECT_TRUE(lines.front().ends_with(" line 11\n")) << lines.front();
    EXPECT_TRUE(lines[kMaxLines - 2].ends_with(" line 265\n")) << lines[kMaxLines - 2];
    const std::string& last = lines.back();
    EXPECT_EQ(last.size(), std::min(c.bytes, kMaxLineBytes));
    EXPECT_TRUE(last.ends_with(tail + "\n")) << last;
    EXPECT_EQ(last.find("..."), c.cut ? kHeadBytes : std::string::npos);
  }
}

TEST(DprintfErrorCount, CountsEveryErrorLineWhereverItGoes) {
  ProcessResult result = run_in_child([] {
    size_t before = dprintf_error_count_for_testing();
    dprintf(D_ERROR, "one");  // unconfigured: to standard error
    dprintf(D_ALWAYS, "not counted");
    dprintf_config_tool_on_error("D_ERROR");
    dprintf(D_ERROR, "two");  // kept in the on-error buffer only
    dprintf(D_FULLDEBUG, "not counted");
    dprintf(D_ERROR, "three");
    return static_cast<int>(dprintf_error_count_for_testing() - before);
  });
  EXPECT_EQ(result.exit_status, 3);
}

// A line that ends the process reaches standard error exactly once however
// the process set up its logging (also when its categories leave D_ERROR
// out, or its log is a file, which gets the line too), and the process
// ends by SIGABRT. A long line is cut to 1024 bytes but still ends in a
// newline.
TEST(DprintfFatal, ReachesStandardErrorOnceWhateverTheSetUp) {
  ScratchDir scratch;
  const std::string log_path = scratch / "log";
  const std::string stamp = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )";  // 18 bytes
  const std::string reason = "cannot go on: reason 42";
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::string text;      // what is logged
    std::string expected;  // what standard error holds after the time stamp
    bool to_file;
  };
  for (const Case& c : {
           Case{"not set up", [] {}, reason, reason + "\n", false},
           Case{"tool log on standard error without D_ERROR",
                [] { dprintf_config_tool("TOOL", "D_ALWAYS", nullptr); }, reason, reason + "\n",
                false},
           Case{"tool log on standard error with D_ERROR",
                [] { dprintf_config_tool("TOOL", "D_ALWAYS D_ERROR", nullptr); }, reason,
                reason + "\n", false},
           Case{"tool log in a file",
                [&] { dprintf_config_tool("TOOL", "D_ALWAYS", log_path.c_str()); }, reason,
                reason + "\n", true},
           Case{"on-error buffer dumped at exit",
                [] {
                  dprintf_config_tool_on_error(nullptr);
                  dprintf_OnExitDumpOnErrorBuffer(stderr);
                },
                reason, reason + "\n", false},
           Case{"a long line", [] {}, std::string(5000, 'x'),
                std::string(1024 - 18 - 1, 'x') + "\n", false},
       }) {
    SCOPED_TRACE(c.name);
    ProcessResult result = run_in_child([&]() -> int {
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      c.set_up();
      dprintf_fatal("%s", c.text.c_str());
    });
    EXPECT_EQ(result.term_signal, SIGABRT);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(std::regex_match(result.err, std::regex(stamp + c.expected))) << result.err;
    if (c.to_file) {
      EXPECT_EQ(read_file(log_path), result.err);
    }
  }
}

}  // namespace
