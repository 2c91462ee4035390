// Tool logging: which categories reach the log, the line format, and the
// report of unknown category names.
#include "tarvok_debug.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "scratch_dir.h"

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;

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
  std::string stamp = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(read_file(log_path),
                               std::regex(stamp + "no newline\n" + stamp + "own newline\n" + stamp +
                                          long_text + "\n" + stamp + "100% %s %n\n")))
      << read_file(log_path);
}

TEST(DprintfConfigTool, ReportsUnknownCategoriesAndKeepsTheKnownOnes) {
  ScratchDir scratch;
  std::string log_path = scratch / "log";
  testing::internal::CaptureStderr();
  EXPECT_EQ(dprintf_config_tool("TEST", "D_ERROR D_NOSUCH,D_FULL", log_path.c_str()), -1);
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(report,
            "TEST: unknown log category \"D_NOSUCH\" ignored\n"
            "TEST: unknown log category \"D_FULL\" ignored\n");
  dprintf(D_ERROR, "still logged");
  EXPECT_NE(read_file(log_path).find("still logged\n"), std::string::npos);
}

TEST(DprintfConfigTool, UnopenableLogFileFallsBackToStandardError) {
  ScratchDir scratch;
  std::string bad_path = scratch / "missing_dir/log";
  testing::internal::CaptureStderr();
  EXPECT_EQ(dprintf_config_tool("TEST", "D_ALWAYS", bad_path.c_str()), -1);
  dprintf(D_ALWAYS, "to stderr instead");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TEST: cannot open log file " + bad_path + ": No such file or directory"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("to stderr instead\n"), std::string::npos) << err;
}

}  // namespace
