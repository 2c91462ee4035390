// Runs defaults_dump in a scratch directory and checks its listing and param_perl_input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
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
    out += row.def ? std::string(row.key) + " = \"" + row.def->psz + "\"\n"
                   : std::string(row.key) + " = NULL\n";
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

// The names in a directory, so that a test sees any file left behind.
std::set<std::string> entries_of(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

class DefaultsDumpTest : public testing::Test {
 protected:
  // Runs defaults_dump in the scratch directory. A run that would block is
  // killed by the time limit rather than hanging the suite.
  ProcessResult run(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv = {DEFAULTS_DUMP_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    options_.cwd = scratch_.path();
    options_.time_limit_seconds = 60;
    return testing_support::run_process(argv, options_);
  }
  std::string perl_input() const { return testing_support::read_file(scratch_ / kPerlInput); }

  // Runs with a param_perl_input of a kind that must be left alone and
  // checks that it was: reported, everything else printed, no file written.
  void expect_refused(const std::string& kind) {
    struct stat before;
    ASSERT_EQ(lstat((scratch_ / kPerlInput).c_str(), &before), 0);
    ProcessResult result = run({"p", "q"});
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out,
              kCountLine + "Failed to open param_perl_input\n" + expected_listing() + "q\n");
    EXPECT_EQ(result.err, "defaults_dump: param_perl_input: is " + kind + ", not a regular file\n");
    struct stat after;
    ASSERT_EQ(lstat((scratch_ / kPerlInput).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
  }

  testing_support::ProcessOptions options_;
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
      {"ABORT_ON_EXCEPTION = \"false\"\n", "ABORT_ON_EXCEPTION,false\n"},  // first row
      {"ZODAVI_WRITE_PARTIAL_RESCUE = \"true\"\n",
       "ZODAVI_WRITE_PARTIAL_RESCUE,true\n"},                    // last row
      {"ACCOUNTANT_HOST = NULL\n", "ACCOUNTANT_HOST,NULL\n"},    // no record
      {"ZODAVI_CONFIG_FILE = \"\"\n", "ZODAVI_CONFIG_FILE,\n"},  // empty text
      {"CONSOLE_DEVICES = \"mouse, console\"\n",
       "CONSOLE_DEVICES,mouse, console\n"},  // second comma
      {"MOUNT_UNDER_SCRATCH = \"\"/tmp,/var/tmp\"\"\n",
       "MOUNT_UNDER_SCRATCH,\"/tmp,/var/tmp\"\n"},  // quotes
      {"DEBUG_TIME_FORMAT = \"%m/%d/%y %H:%M:%S\"\n",
       "DEBUG_TIME_FORMAT,%m/%d/%y %H:%M:%S\n"},                   // no format
      {"STARTER_DEBUG = \"D_PID \"\n", "STARTER_DEBUG,D_PID \n"},  // trailing space
      {"CATALOG_SPACE = \"    ifthenelse(\n        MappingMethod ?: \"\" != \"Copy\",\n"
       "        $(SUM_OF_CATALOGS),\n        0\n)\"\n",
       "CATALOG_SPACE,    ifthenelse(\n        MappingMethod ?: \"\" != \"Copy\",\n"
       "        $(SUM_OF_CATALOGS),\n        0\n)\n"},  // five lines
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

TEST_F(DefaultsDumpTest, ReplacesAnExistingFileWholeWithANewOne) {
  scratch_.write_file(kPerlInput, std::string(1 << 20, 'x') + "\nstale,row\n");
  ASSERT_EQ(chmod((scratch_ / kPerlInput).c_str(), 0600), 0);
  // A second name of the old file keeps the old contents: they were not
  // overwritten in place.
  ASSERT_EQ(link((scratch_ / kPerlInput).c_str(), (scratch_ / "old_copy").c_str()), 0);
  ProcessResult result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(perl_input(), expected_file());
  EXPECT_EQ(testing_support::read_file(scratch_ / "old_copy").size(), (1u << 20) + 11);
  // Created afresh with the mode fopen(..., "w+") gives, and nothing left beside it.
  mode_t umask_now = umask(0);
  umask(umask_now);
  struct stat st;
  ASSERT_EQ(stat((scratch_ / kPerlInput).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~umask_now);
  EXPECT_EQ(entries_of(scratch_.path()), (std::set<std::string>{kPerlInput, "old_copy"}));
}

// Writing through a link would clobber whatever it names; replacing a
// FIFO, socket or directory would take it from whoever uses it.
TEST_F(DefaultsDumpTest, LeavesAParamPerlInputThatIsNoRegularFileAlone) {
  ScratchDir elsewhere;
  const std::string victim = elsewhere.write_file("victim", "precious\n");
  const std::string dangling_target = elsewhere / "created_by_the_run";
  struct Case {
    const char* kind;
    std::function<bool(const std::string&)> make;  // creates the file at the path
  };
  const Case cases[] = {
      {"a symbolic link",
       [&](const std::string& p) { return symlink(victim.c_str(), p.c_str()) == 0; }},
      {"a symbolic link",
       [&](const std::string& p) { return symlink(dangling_target.c_str(), p.c_str()) == 0; }},
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }},
      {"a socket",
       [](const std::string& p) {
         struct sockaddr_un address = {};
         if (p.size() >= sizeof address.sun_path) return false;
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
         bool bound =
             fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         if (fd >= 0) close(fd);
         return bound;
       }},
      {"a directory", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::filesystem::remove(scratch_ / kPerlInput);
    ASSERT_TRUE(c.make(scratch_ / kPerlInput)) << std::strerror(errno);
    expect_refused(c.kind);
  }
  EXPECT_EQ(testing_support::read_file(victim), "precious\n");
  EXPECT_EQ(entries_of(elsewhere.path()), std::set<std::string>{"victim"});
  EXPECT_TRUE(std::filesystem::is_empty(scratch_ / kPerlInput));
}

TEST_F(DefaultsDumpTest, LeavesADeviceAlone) {
  if (mknod((scratch_ / kPerlInput).c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "making a device node needs privilege: " << std::strerror(errno);
  expect_refused("a character device");
}

// A write that fails part-way (here at a file size limit, as on a full disk)
// must neither cost the previous complete file nor leave a cut-off one.
TEST_F(DefaultsDumpTest, KeepsThePreviousFileWhenTheNewOneCannotBeWrittenCompletely) {
  options_.max_file_size = 16384;  // well short of the ~40 kB the rows take
  for (bool had_file : {true, false}) {
    SCOPED_TRACE(had_file ? "with a previous file" : "without one");
    std::filesystem::remove(scratch_ / kPerlInput);
    if (had_file) scratch_.write_file(kPerlInput, "PREVIOUS,complete\n");
    ProcessResult result = run();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, kCountLine + expected_listing());
    EXPECT_EQ(result.err,
              "defaults_dump: param_perl_input: " + std::string(std::strerror(EFBIG)) + "\n");
    if (had_file) {
      EXPECT_EQ(perl_input(), "PREVIOUS,complete\n");
      EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
    } else {
      EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{});
    }
  }
}

TEST_F(DefaultsDumpTest, ReportsADirectoryThatTakesNoNewFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root may create files in a read-only directory";
  scratch_.write_file(kPerlInput, "PREVIOUS,complete\n");
  ASSERT_EQ(chmod(scratch_.path().c_str(), 0555), 0);
  ProcessResult result = run({"p", "q"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out,
            kCountLine + "Failed to open param_perl_input\n" + expected_listing() + "q\n");
  EXPECT_EQ(result.err, "defaults_dump: param_perl_input: Permission denied\n");
  EXPECT_EQ(perl_input(), "PREVIOUS,complete\n");
}

// With standard output closed, the file must not take its descriptor: the
// listing would end up inside it.
TEST_F(DefaultsDumpTest, ClosedStandardOutputIsAWriteErrorAndTheFileHoldsOnlyTheRows) {
  options_.stdout_closed = true;
  ProcessResult result = run({"x", std::string(30000, 'Z')});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "defaults_dump: write error: Bad file descriptor\n");
  EXPECT_EQ(perl_input(), expected_file());
}

// A reader that leaves early (`defaults_dump | head`) ends the run by
// SIGPIPE, as it ends ln or du. A run cut short replaces nothing: the
// previous file (or none) stays, and no temporary file is left behind. The
// long argument fills the output buffer, so that the first write to the
// pipe comes while the new file is still being written.
TEST_F(DefaultsDumpTest, AReaderLeavingEarlyKeepsThePreviousFileAndLeavesNoTemporaryOne) {
  options_.stdout_reader_gone = true;
  const std::string previous = "PREVIOUS,complete\n";
  for (bool had_file : {true, false}) {
    SCOPED_TRACE(had_file ? "with a previous file" : "without one");
    std::filesystem::remove(scratch_ / kPerlInput);
    if (had_file) scratch_.write_file(kPerlInput, previous);
    ProcessResult result = run({"x", std::string(70000, 'Z')});
    EXPECT_EQ(result.term_signal, SIGPIPE);
    EXPECT_EQ(result.err, "");
    if (had_file) {
      EXPECT_EQ(perl_input(), previous);
      EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{kPerlInput});
    } else {
      EXPECT_EQ(entries_of(scratch_.path()), std::set<std::string>{});
    }
  }
}

}  // namespace
