// Every program we build names itself in its messages, its own and those of
// the library it calls, by the name it was started as (a program started
// through a link named "lf" says "lf"), and by its own name when it was
// started without one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_process;
using testing_support::ScratchDir;

// One run whose standard error carries messages that name the program.
struct NamedRun {
  const char* program;            // the program's path
  std::vector<std::string> args;  // after the program's name
  std::vector<std::string> env;   // its whole environment
  const char* stdout_path;        // where standard output goes; nullptr: captured
  std::string messages;           // standard error, each '@' standing for the name
};

const char kFull[] = "/dev/full";
// Relative: the runs take place in a scratch directory prepared by run_in_scratch().
const std::vector<std::string> kMalformedConfig = {"TARVOK_CONFIG=tarvok_config"};
const std::string kConfigError =
    "tarvok_config: configuration error in tarvok_config, line 1: expected NAME = value\n";
const std::string kWriteError = "@: write error: No space left on device\n";
const std::string kParamPerlInputRefused =
    "@: param_perl_input: is a directory, not a regular file\n";

// `messages` with each '@' replaced by `name`.
std::string named(std::string messages, const std::string& name) {
  for (size_t at = messages.find('@'); at != std::string::npos; at = messages.find('@', at))
    messages.replace(at, 1, name);
  return messages;
}

// The on-error log's lines carry the time they were logged; it is left out.
std::string without_time_stamps(const std::string& text) {
  static const std::regex stamp(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, stamp, "");
}

// Runs `run` in a scratch directory that holds the file "old" to link to, a
// malformed configuration and a directory where defaults_dump writes.
// `program` is what run.program is started as; `options` says how.
ProcessResult run_in_scratch(const NamedRun& run, const std::string& program,
                             ProcessOptions options) {
  ScratchDir scratch;
  scratch.write_file("old", "contents\n");
  scratch.write_file("tarvok_config", "not a setting\n");
  EXPECT_EQ(mkdir((scratch / "param_perl_input").c_str(), 0755), 0) << std::strerror(errno);
  options.cwd = scratch.path();
  options.env = run.env;
  if (run.stdout_path != nullptr) options.stdout_path = run.stdout_path;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  ProcessResult result = run_process(argv, options);
  result.err = without_time_stamps(result.err);
  return result;
}

TEST(ProgramName, EveryMessageNamesTheProgramAsItWasStartedThroughALink) {
  struct {
    NamedRun run;
    const char* link_name;
  } const cases[] = {
      {{LINKFORGE_PATH,
        {"-debug:D_NOSUCH", "-verbose", "new", "old"},
        kMalformedConfig,
        kFull,
        "@: unknown log category \"D_NOSUCH\" ignored\n" + kWriteError +
            "---- @ on-error log: begin ----\n" + kConfigError + "---- @ on-error log: end ----\n"},
       "lf"},
      {{DEFAULTS_DUMP_PATH, {}, {}, kFull, kWriteError + kParamPerlInputRefused}, "dump"},
      {{DISKWATCH_HOST_PATH, {"."}, {}, kFull, kWriteError}, "measure"},
      {{DISKWATCH_HOST_PATH,
        {"-repeat", "0", "."},
        {},
        nullptr,
        "@: -repeat needs a positive number\n"},
       "measure"},
      {{DISKWATCH_HOST_PATH,
        {"/nonexistent/job_dir"},
        {},
        nullptr,
        "@: /nonexistent/job_dir: No such file or directory\n"},
       "measure"},
      {{ENVPROBE_PATH, {}, {}, kFull, kWriteError}, "probe"},
      {{ENVPROBE_LAUNCH_PATH,
        {"--corrupt", "V99:absent"},
        {},
        nullptr,
        "@: unknown variable 'V99': expected one of V1..V11\nTry '@ --help'.\n"},
       "launch"},
      {{ENVPROBE_LAUNCH_PATH,
        {"--program", "/nonexistent/envprobe"},
        {},
        nullptr,
        "@: cannot run '/nonexistent/envprobe': No such file or directory\n"},
       "launch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.run.program) + " as " + c.link_name + " " +
                 testing::PrintToString(c.run.args));
    ScratchDir links;
    const std::string link = links / c.link_name;
    ASSERT_EQ(symlink(c.run.program, link.c_str()), 0) << std::strerror(errno);
    ProcessResult result = run_in_scratch(c.run, link, {});
    EXPECT_NE(result.exit_status, 0);
    EXPECT_EQ(result.err, named(c.run.messages, c.link_name));
  }
}

// Started with an empty argument vector, a program has no name to take:
// Linux then hands over a single empty name (before 5.18, none at all).
// diskwatch_host without arguments prints only its usage text, whose name is
// fixed; linkforge's such run is among its own tests.
TEST(ProgramName, ProgramStartedWithoutANameUsesItsOwn) {
  struct {
    NamedRun run;
    const char* own_name;
  } const cases[] = {
      {{DEFAULTS_DUMP_PATH, {}, {}, kFull, kWriteError + kParamPerlInputRefused}, "defaults_dump"},
      {{ENVPROBE_PATH, {}, {}, kFull, kWriteError}, "envprobe"},
      {{ENVPROBE_LAUNCH_PATH,
        {},
        {"ENVPROBE=/nonexistent/envprobe"},
        nullptr,
        "@: cannot run '/nonexistent/envprobe': No such file or directory\n"},
       "envprobe_launch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own_name);
    ProcessOptions options;
    options.empty_argv = true;
    ProcessResult result = run_in_scratch(c.run, c.run.program, options);
    EXPECT_NE(result.exit_status, 0);
    EXPECT_EQ(result.err, named(c.run.messages, c.own_name));
  }
}

}  // namespace
