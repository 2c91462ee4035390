// Reading the configuration file: syntax, errors with file and line, the
// missing-file rule and lookups.
#include "tarvok_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "scratch_dir.h"
#include "tarvok_debug.h"

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // Errors are logged; send them to a file of our own to look at them.
    dprintf_config_tool("TEST", "D_ERROR", log_path_.c_str());
  }
  void TearDown() override {
    unsetenv("TARVOK_CONFIG");
    config_continue_if_no_config(false);
  }

  // Points config() at `path` and reads it.
  bool read_config_at(const std::string& path) {
    setenv("TARVOK_CONFIG", path.c_str(), 1);
    return config();
  }
  bool read_config_text(const std::string& text) {
    return read_config_at(scratch_.write_file("tarvok_config", text));
  }
  std::string log() const { return read_file(log_path_); }

  ScratchDir scratch_;
  std::string log_path_ = scratch_ / "log";
};

TEST_F(ConfigTest, ReadsNameValueLinesSkippingCommentsAndBlanks) {
  ASSERT_TRUE(read_config_text(
      "# a comment\n"
      "\n"
      "   \t\n"
      "LOCAL_DIR = /var/lib/tarvok\n"
      "  LOG=$(LOCAL_DIR)/log  \n"
      "\t# an indented comment\n"
      "EMPTY =\n"
      "Mixed.Case_2 = a = b # not a comment\n"
      "NO_NEWLINE_AT_END = last"));
  EXPECT_STREQ(param("LOCAL_DIR"), "/var/lib/tarvok");
  EXPECT_STREQ(param("LOG"), "$(LOCAL_DIR)/log");
  EXPECT_STREQ(param("EMPTY"), "");
  EXPECT_STREQ(param("Mixed.Case_2"), "a = b # not a comment");
  EXPECT_STREQ(param("NO_NEWLINE_AT_END"), "last");
  EXPECT_EQ(param("NOT_SET"), nullptr);
  EXPECT_EQ(log(), "");
}

TEST_F(ConfigTest, NamesIgnoreCaseAndTheLastAssignmentWins) {
  ASSERT_TRUE(read_config_text("Spool = /first\nSPOOL = /second\n"));
  EXPECT_STREQ(param("spool"), "/second");
  EXPECT_STREQ(param("SPOOL"), "/second");
}

TEST_F(ConfigTest, MalformedLineIsReportedWithFileAndLineAndKeepsThePreviousValues) {
  ASSERT_TRUE(read_config_text("KEPT = yes\n"));
  using namespace std::string_literals;
  struct {
    std::string text;
    int bad_line;
  } const cases[] = {
      {"A = 1\nno equals sign\n", 2},
      // Found by fuzzing: the NUL used to cut the line short silently.
      {"A = 1\nB = x\0y\n"s, 2},
      {"= value without a name\n", 1},
      {"1ST = names start with a letter\n", 1},
      {"# fine\nA B = two words\n", 2},
      {"A = 1\n\n\n-X = 3\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = scratch_.write_file("bad_config", c.text);
    std::string before = log();
    EXPECT_FALSE(read_config_at(path));
    std::string added = log().substr(before.size());
    EXPECT_NE(added.find("Configuration error in " + path + ", line " + std::to_string(c.bad_line) +
                        ": expected NAME = value"),
              std::string::npos)
        << added;
    EXPECT_STREQ(param("KEPT"), "yes");
    EXPECT_EQ(param("A"), nullptr);
  }
}

TEST_F(ConfigTest, MissingFileIsAnErrorUnlessAllowed) {
  std::string missing = scratch_ / "no_such_config";
  EXPECT_FALSE(read_config_at(missing));
  EXPECT_NE(log().find("Cannot open configuration file " + missing + ": No such file or directory"),
            std::string::npos)
      << log();

  EXPECT_FALSE(config_continue_if_no_config(true));
  std::string before = log();
  EXPECT_TRUE(read_config_at(missing));
  EXPECT_EQ(log(), before);
}

TEST_F(ConfigTest, UnreadableFileIsAnErrorEvenWhenMissingFilesAreAllowed) {
  config_continue_if_no_config(true);
  // A directory opens but cannot be read as a file, whoever runs the test.
  EXPECT_FALSE(read_config_at(scratch_.path()));
  EXPECT_NE(log().find("Cannot read configuration file " + scratch_.path() + ": Is a directory"),
            std::string::npos)
      << log();
}

TEST_F(ConfigTest, EmptyVariableFallsBackToTheDefaultLocation) {
  dprintf_config_tool("TEST", "D_FULLDEBUG", log_path_.c_str());
  setenv("TARVOK_CONFIG", "", 1);
  config();
  EXPECT_NE(log().find("Reading configuration from " TARVOK_DEFAULT_CONFIG_FILE), std::string::npos)
      << log();
}

}  // namespace
