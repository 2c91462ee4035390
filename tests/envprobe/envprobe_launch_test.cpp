// Runs the envprobe_launch script: the environment it builds, its corruption
// modes, its pass-through of envprobe's report and status, and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "expected_report.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

using envprobe_testing::bad_length_line;
using envprobe_testing::contract_environment;
using envprobe_testing::contract_environment_with;
using envprobe_testing::expected_report;
using envprobe_testing::repeated;
using testing::HasSubstr;
using testing_support::environment_with;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::ScratchDir;

// Runs the launcher with ARGUMENTS in our environment changed by ENV_CHANGES.
ProcessResult run_launcher(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& env_changes = {}) {
  std::vector<std::string> argv = {ENVPROBE_LAUNCH_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  testing_support::ProcessOptions options;
  options.env = environment_with(env_changes, {"ENVPROBE"});
  return run_process(argv, options);
}

// The program's standard output as the environment listing that env prints.
std::string as_env_listing(const std::vector<std::string>& entries) {
  std::string listing;
  for (const std::string& entry : entries) listing += entry + "\n";
  return listing;
}

TEST(EnvprobeLaunch, PassingRunIgnoresCallersEnvironment) {
  // A wrong V3 and an extra variable in the caller's environment must not reach envprobe.
  ProcessResult result = run_launcher({"--program", ENVPROBE_PATH}, {"V3=wrong", "V12=extra"});
  EXPECT_EQ(result.out, expected_report());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

TEST(EnvprobeLaunch, CorruptedRunPassesFailureThrough) {
  ProcessResult result = run_launcher({"--program", ENVPROBE_PATH, "--corrupt", "V4:short"});
  EXPECT_EQ(result.out, expected_report({{"V4", bad_length_line("V4", repeated("4", 999))}}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 1);
}

TEST(EnvprobeLaunch, ProgramDefaultsToEnvprobeVariable) {
  ProcessResult result = run_launcher({}, {std::string("ENVPROBE=") + ENVPROBE_PATH});
  EXPECT_EQ(result.out, expected_report());
  EXPECT_EQ(result.exit_status, 0);
}

TEST(EnvprobeLaunch, ProgramDefaultsToTheEnvprobeBesideTheLauncher) {
  // Neither --program nor ENVPROBE: the launcher runs the envprobe built (or
  // installed) in its own folder.
  ProcessResult result = run_launcher({});
  EXPECT_EQ(result.out, expected_report());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

TEST(EnvprobeLaunch, VersionNamesTheLauncherAndTheProjectVersion) {
  ProcessResult result = run_launcher({"--version"});
  EXPECT_EQ(result.out, std::string("envprobe_launch (Tarvok) ") + TARVOK_VERSION + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

TEST(EnvprobeLaunch, ArgumentsAfterDoubleDashReachProgramUnchanged) {
  ProcessResult result =
      run_launcher({"--program", "/bin/echo", "--", "two  words", "*", "--corrupt"});
  EXPECT_EQ(result.out, "two  words * --corrupt\n");
  EXPECT_EQ(result.exit_status, 0);
}

TEST(EnvprobeLaunch, EnvironmentIsExactlyTheContract) {
  ProcessResult result = run_launcher({"--program", "/usr/bin/env"}, {"V3=wrong", "UNRELATED=1"});
  EXPECT_EQ(result.out, as_env_listing(contract_environment()));
  EXPECT_EQ(result.exit_status, 0);
}

struct CorruptionCase {
  std::string request;                                        // the --corrupt argument
  std::map<std::string, std::optional<std::string>> changes;  // how the environment must differ
};

void PrintTo(const CorruptionCase& corruption_case, std::ostream* os) {
  *os << corruption_case.request;
}

class EnvprobeLaunchCorruption : public testing::TestWithParam<CorruptionCase> {};

// Runs env in place of envprobe, so the exact environment handed over shows.
TEST_P(EnvprobeLaunchCorruption, HandsOverExactlyTheCorruptedEnvironment) {
  const CorruptionCase& corruption_case = GetParam();
  ProcessResult result =
      run_launcher({"--program", "/usr/bin/env", "--corrupt", corruption_case.request});
  EXPECT_EQ(result.out, as_env_listing(contract_environment_with(corruption_case.changes)));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EnvprobeLaunchCorruption,
    testing::Values(CorruptionCase{"V5:absent", {{"V5", std::nullopt}}},
                    CorruptionCase{"V1:empty", {{"V1", ""}}},
                    CorruptionCase{"V3:short", {{"V3", repeated("3", 999)}}},
                    CorruptionCase{"V11:long", {{"V11", repeated("B", 1001)}}},
                    CorruptionCase{"V6:wrong-last", {{"V6", repeated("6", 999) + "5"}}},
                    CorruptionCase{"V1:wrong-last", {{"V1", repeated("1", 999) + "2"}}},
                    CorruptionCase{"V2:neighbour", {{"V2", repeated("1", 1000)}}},
                    CorruptionCase{"V1:neighbour", {{"V1", repeated("2", 1000)}}},
                    CorruptionCase{"V10:lower", {{"V10", repeated("a", 1000)}}},
                    CorruptionCase{"V11:lower", {{"V11", repeated("b", 1000)}}}),
    [](const testing::TestParamInfo<CorruptionCase>& info) {
      std::string name = info.param.request;
      for (char& c : name)
        if (c == ':' || c == '-') c = '_';
      return name;
    });

struct RefusalCase {
  std::string label;                   // test name suffix
  std::vector<std::string> arguments;  // launcher arguments
  std::string reason;                  // text the message on standard error must contain
};

void PrintTo(const RefusalCase& refusal_case, std::ostream* os) { *os << refusal_case.label; }

class EnvprobeLaunchRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(EnvprobeLaunchRefusal, ExitsWithUsageErrorAndRunsNothing) {
  const RefusalCase& refusal_case = GetParam();
  ProcessResult result = run_launcher(refusal_case.arguments);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("envprobe_launch: " + refusal_case.reason));
  EXPECT_EQ(result.exit_status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    BadRequests, EnvprobeLaunchRefusal,
    testing::Values(
        RefusalCase{"unknown_option",
                    {"--program", ENVPROBE_PATH, "--bogus"},
                    "unknown argument '--bogus'"},
        RefusalCase{
            "stray_argument", {"--program", ENVPROBE_PATH, "stray"}, "unknown argument 'stray'"},
        RefusalCase{"program_without_path", {"--program"}, "--program needs a path"},
        RefusalCase{"empty_program", {"--program", ""}, "empty program path"},
        RefusalCase{"missing_program",
                    {"--program", "/nonexistent/envprobe"},
                    "cannot run '/nonexistent/envprobe'"},
        RefusalCase{"corrupt_without_request",
                    {"--program", ENVPROBE_PATH, "--corrupt"},
                    "--corrupt needs VAR:MODE"},
        RefusalCase{"request_without_mode",
                    {"--program", ENVPROBE_PATH, "--corrupt", "V1"},
                    "bad --corrupt 'V1'"},
        RefusalCase{"variable_beyond_v11",
                    {"--program", ENVPROBE_PATH, "--corrupt", "V12:absent"},
                    "unknown variable 'V12'"},
        RefusalCase{"variable_v0",
                    {"--program", ENVPROBE_PATH, "--corrupt", "V0:absent"},
                    "unknown variable 'V0'"},
        RefusalCase{"variable_with_leading_zero",
                    {"--program", ENVPROBE_PATH, "--corrupt", "V01:absent"},
                    "unknown variable 'V01'"},
        RefusalCase{"lower_case_variable_name",
                    {"--program", ENVPROBE_PATH, "--corrupt", "v1:absent"},
                    "unknown variable 'v1'"},
        RefusalCase{"unknown_mode",
                    {"--program", ENVPROBE_PATH, "--corrupt", "V1:sideways"},
                    "unknown corruption mode 'sideways'"},
        // A mode is one word, not a run of the known ones.
        RefusalCase{"two_modes",
                    {"--program", ENVPROBE_PATH, "--corrupt", "V3:short long"},
                    "unknown corruption mode 'short long'"},
        RefusalCase{"absent_and_empty",
                    {"--program", ENVPROBE_PATH, "--corrupt", "V3:absent empty"},
                    "unknown corruption mode 'absent empty'"},
        RefusalCase{"neighbour_and_lower",
                    {"--program", ENVPROBE_PATH, "--corrupt", "V11:neighbour lower"},
                    "unknown corruption mode 'neighbour lower'"},
        RefusalCase{"lower_for_digit_variable",
                    {"--program", ENVPROBE_PATH, "--corrupt", "V3:lower"},
                    "V3 holds a digit"},
        RefusalCase{"second_corruption",
                    {"--program", ENVPROBE_PATH, "--corrupt", "V1:empty", "--corrupt", "V2:empty"},
                    "only one --corrupt may be given"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

// Writes an executable file NAME holding CONTENTS into SCRATCH; returns its path.
std::string write_executable(const ScratchDir& scratch, const std::string& name,
                             const std::string& contents) {
  std::string path = scratch.write_file(name, contents);
  EXPECT_EQ(chmod(path.c_str(), 0755), 0) << std::strerror(errno);
  return path;
}

// Only what the kernel can start is run: env would hand a text file without
// #! (or a script whose interpreter is one) to /bin/sh, and end with its own
// 127 for a missing interpreter or 126 for a chain of scripts too long.
TEST(EnvprobeLaunch, RunsOnlyProgramsTheKernelCanStart) {
  ScratchDir scratch;
  std::string not_executable = scratch.write_file("not_executable", "#!/bin/sh\n");
  std::string shell_text = write_executable(scratch, "shell_text", "echo ran by a shell\n");
  // chain[n] is a #! script whose interpreter is chain[n-1]; chain[0]'s is /bin/sh.
  std::vector<std::string> chain = {write_executable(scratch, "chain0", "#!/bin/sh\necho ran\n")};
  for (int n = 1; n <= 4; ++n)
    chain.push_back(
        write_executable(scratch, "chain" + std::to_string(n), "#!" + chain.back() + "\n"));
  // An interpreter whose path does not fit in the 256 bytes of a #! line
  // that Linux reads.
  std::string long_directory = scratch / std::string(250, 'd');
  EXPECT_EQ(mkdir(long_directory.c_str(), 0755), 0) << std::strerror(errno);
  std::string long_sh = long_directory + "/sh";
  EXPECT_EQ(symlink("/bin/sh", long_sh.c_str()), 0) << std::strerror(errno);
  struct {
    std::string contents;
    std::string refusal;       // empty: runs
    std::string culprit = "";  // the file the refusal names; empty: the program itself
  } const cases[] = {
      {"echo ran by a shell\n", "neither an ELF executable nor a #! script"},
      {"", "neither an ELF executable nor a #! script"},
      {"#!/nonexistent/sh\necho ran\n",
       "its interpreter '/nonexistent/sh' is not an executable file"},
      {"#!" + not_executable + "\necho ran\n",
       "its interpreter '" + not_executable + "' is not an executable file"},
      {"#!\necho ran\n", "its #! line names no interpreter"},
      {"#!/bin/sh\necho ran\n", ""},
      {"#! /bin/sh -e\necho ran\n", ""},
      {"#!" + shell_text + "\necho ran\n", "neither an ELF executable nor a #! script", shell_text},
      {"#!" + chain[3] + "\n", ""},
      {"#!" + chain[4] + "\n", "more than five #! scripts in a row", chain[0]},
      {"#!" + long_sh + "\necho ran\n",
       "its interpreter's name runs past the 256 bytes of the #! line that Linux reads"},
      {"#!/bin/sh -e" + std::string(300, ' ') + "\necho ran\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    std::string program = write_executable(scratch, "program", c.contents);
    ProcessResult result = run_launcher({"--program", program});
    if (c.refusal.empty()) {
      EXPECT_EQ(result.out, "ran\n");
      EXPECT_EQ(result.exit_status, 0);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_THAT(result.err,
                  HasSubstr("envprobe_launch: cannot run '" +
                            (c.culprit.empty() ? program : c.culprit) + "': " + c.refusal));
      EXPECT_EQ(result.exit_status, 2);
    }
  }
}

// Started through a symbolic link (here a relative one, from another
// directory), the launcher finds its default program beside the real script.
TEST(EnvprobeLaunch, ThroughALinkFindsTheDefaultProgramBesideItself) {
  ScratchDir scratch;
  for (const char* dir : {"tree", "tree/envprobe", "tree/build", "tree/build/default",
                          "tree/build/default/envprobe", "bin"})
    ASSERT_EQ(mkdir((scratch / dir).c_str(), 0755), 0) << dir;
  write_executable(scratch, "tree/envprobe/envprobe_launch", read_file(ENVPROBE_LAUNCH_PATH));
  ASSERT_EQ(symlink(ENVPROBE_PATH, (scratch / "tree/build/default/envprobe/envprobe").c_str()), 0);
  std::string link = scratch / "bin/launcher";
  ASSERT_EQ(symlink("../tree/envprobe/envprobe_launch", link.c_str()), 0);

  testing_support::ProcessOptions options;
  options.env = environment_with({}, {"ENVPROBE"});
  ProcessResult result = run_process({link}, options);
  EXPECT_EQ(result.out, expected_report());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

}  // namespace
