// Runs defaults_dump in a scratch directory and checks its listing and param_perl_input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

#define PARAM_DECLARE_TABLES
#include "param_info_tables.h"

namespace tp = tarvok_params;
using testing_support::ProcessResult;
using testing_support::ScratchDir;

namespace {

const char kPerlInput[] = "param_perl_input";

// The listing lines that every run prints, built from the table itself.
std::string expected_listing() {
  std::string out;
  for (int i = 0; i < tp::defaults_count; ++i) {
    const tp::key_value_pair& row = tp::defaults[i];
    out += row.def ? std::string(row.key) + " = \"" + row.def->psz + "\"\n" : std::string(row.key) + " = NULL\n";
  }
  return out;
}

// What param_perl_input must hold, byte for byte.
std::string expected_file() {
  std::string out;
  for (int i = 0; i < tp::defaults_count; ++i) {
    const tp::key_value_pair& row = tp::defaults[i];
    out += std::string(row.key) + "," + (row.def ? row.def->psz : "NULL") + "\n";
  }
  return out;
}

std::string text_of(const std::string& key) {
  for (int i = 0; i < tp::defaults_count; ++i) {
    if (key == tp::defaults[i].key && tp::defaults[i].def) return tp::defaults[i].def->psz;
  }
  ADD_FAILURE() << "no record for " << key;
  return "";
}

const std::string kCountLine = "Array members == " + std::to_string(tp::defaults_count) + "\n";

class DefaultsDumpTest : public testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv = {DEFAULTS_DUMP_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testing_support::ProcessOptions options;
    options.cwd = scratch_.path();
    return testing_support::run_process(argv, options);
  }
  std::string perl_input() const { return testing_support::read_file(scratch_ / kPerlInput); }

  ScratchDir scratch_;
};

TEST_F(DefaultsDumpTest, ListsEveryRowAfterTheCountAndWritesTheSameRowsToTheFile) {
  ProcessResult result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kCountLine + expected_listing());
  EXPECT_EQ(perl_input(), expected_file());
}

TEST_F(DefaultsDumpTest, PrintsTellingRowsVerbatimInBothOutputs) {
  struct Case {
    const char* listing;  // the row's text on standard output
    const char* file;     // its text in param_perl_input
  };
  const Case cases[] = {
      {"ABORT_ON_EXCEPTION = \"false\"\n", "ABORT_ON_EXCEPTION,false\n"},                         // first row
      {"ZODAVI_WRITE_PARTIAL_RESCUE = \"true\"\n", "ZODAVI_WRITE_PARTIAL_RESCUE,true\n"},         // last row
      {"ACCOUNTANT_HOST = NULL\n", "ACCOUNTANT_HOST,NULL\n"},                                       // no record
      {"ZODAVI_CONFIG_FILE = \"\"\n", "ZODAVI_CONFIG_FILE,\n"},                                     // empty text
      {"CONSOLE_DEVICES = \"mouse, console\"\n", "CONSOLE_DEVICES,mouse, console\n"},             // second comma
      {"MOUNT_UNDER_SCRATCH = \"\"/tmp,/var/tmp\"\"\n", "MOUNT_UNDER_SCRATCH,\"/tmp,/var/tmp\"\n"},  // quotes
      {"DEBUG_TIME_FORMAT = \"%m/%d/%y %H:%M:%S\"\n", "DEBUG_TIME_FORMAT,%m/%d/%y %H:%M:%S\n"},   // no format
      {"STARTER_DEBUG = \"D_PID \"\n", "STARTER_DEBUG,D_PID \n"},                                   // trailing space
      {"CATALOG_SPACE = \"    ifthenelse(\n        MappingMethod ?: \"\" != \"Copy\",\n"
       "        $(SUM_OF_CATALOGS),\n        0\n)\"\n",
       "CATALOG_SPACE,    ifthenelse(\n        MappingMethod ?: \"\" != \"Copy\",\n"
       "        $(SUM_OF_CATALOGS),\n        0\n)\n"},                                                 // five lines
  };
  ProcessResult result = run();
  std::string file = perl_input();
  EXPECT_TRUE(result.out.starts_with(kCountLine + cases[0].listing));
  EXPECT_TRUE(file.starts_with(cases[0].file));
  for (const Case& c : cases) {
    EXPECT_NE(result.out.find(std::string("\n") + c.listing), std::string::npos) << c.listing;
    EXPECT_NE(file.find(c.file), std::string::npos) << c.file;
  }
  EXPECT_TRUE(result.out.ends_with(cases[1].listing));
  EXPECT_TRUE(file.ends_with(cases[1].file));
}

TEST_F(DefaultsDumpTest, MultiLineTextsSpanTheirLinesWithoutRepeatingTheKey) {
  ProcessResult result = run();
  std::string file = perl_input();
  std::string catalogs = text_of("SUM_OF_CATALOGS");
  ASSERT_EQ(std::count(catalogs.begin(), catalogs.end(), '\n'), 10);
  EXPECT_NE(result.out.find("\nSUM_OF_CATALOGS = \"" + catalogs + "\"\n"), std::string::npos);
  EXPECT_NE(file.find("\nSUM_OF_CATALOGS," + catalogs + "\n"), std::string::npos);
  // One line for each row and one more for each line break inside a text, plus the
  // count line on standard output.
  long rows_and_breaks = tp::defaults_count;
  for (int i = 0; i < tp::defaults_count; ++i) {
    std::string text = tp::defaults[i].def ? tp::defaults[i].def->psz : "";
    rows_and_breaks += std::count(text.begin(), text.end(), '\n');
  }
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), rows_and_breaks);
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1 + rows_and_breaks);
}

TEST_F(DefaultsDumpTest, EchoesEverySecondArgumentStartingWithTheSecond) {
  struct Case {
    std::vector<std::string> arguments;
    std::string echo;
  };
  const Case cases[] = {
      {{}, ""},
      {{"p"}, ""},
      {{"p", "q"}, "q\n"},
      {{"p", "q", "r"}, "q\n"},
      {{"p", "q", "r", "s", "t"}, "q\ns\n"},
      {{"-h", "%s%n", "x"}, "%s%n\n"},  // arguments are printed, never used as formats
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    ProcessResult result = run(c.arguments);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, kCountLine + expected_listing() + c.echo);
  }
}

TEST_F(DefaultsDumpTest, TruncatesALongerExistingFile) {
  scratch_.write_file(kPerlInput, std::string(1 << 20, 'x') + "\nstale,row\n");
  ProcessResult result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(perl_input(), expected_file());
}

TEST_F(DefaultsDumpTest, StillListsEverythingButFailsWhenTheFileCannotBeOpened) {
  ASSERT_EQ(mkdir((scratch_ / kPerlInput).c_str(), 0755), 0);
  ProcessResult result = run({"p", "q"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, kCountLine + "Failed to open param_perl_input\n" + expected_listing() + "q\n");
  EXPECT_EQ(result.err, "defaults_dump: param_perl_input: Is a directory\n");
}

TEST_F(DefaultsDumpTest, FailsWhenTheFileCannotBeWrittenCompletely) {
  // /dev/full opens fine and refuses every write with ENOSPC, like a full disk.
  ASSERT_EQ(symlink("/dev/full", (scratch_ / kPerlInput).c_str()), 0);
  ProcessResult result = run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, kCountLine + expected_listing());
  EXPECT_EQ(result.err, "defaults_dump: param_perl_input: No space left on device\n");
}

}  // namespace
