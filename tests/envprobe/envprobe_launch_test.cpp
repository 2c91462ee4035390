// Runs envprobe_launch: the environment it builds, its corruption modes, its
// pass-through of envprobe's report and status, the exact program it starts,
// and its own failures.
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "expected_report.h"
#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"

namespace {

using envprobe_testing::bad_length_line;
using envprobe_testing::contract_environment;
using envprobe_testing::contract_environment_with;
using envprobe_testing::expected_report;
using envprobe_testing::repeated;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::environment_with;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::ScratchDir;

// An ordinary user to run the launcher as, when the tests run as root.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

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

// The one-word forms --program=PATH and --corrupt=VAR:MODE ask what the
// two-word forms do.
TEST(EnvprobeLaunch, OneWordOptionFormsAskTheSame) {
  ProcessResult result = run_launcher({"--program=/usr/bin/env", "--corrupt=V7:long"});
  EXPECT_EQ(result.out, as_env_listing(contract_environment_with({{"V7", repeated("7", 1001)}})));
  EXPECT_EQ(result.err, "");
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
        RefusalCase{"empty_program_one_word", {"--program="}, "empty program path"},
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
        RefusalCase{"variable_beyond_v11_one_word",
                    {"--program", ENVPROBE_PATH, "--corrupt=V12:absent"},
                    "unknown variable 'V12'"},
        RefusalCase{"mode_missing_one_word",
                    {"--program", ENVPROBE_PATH, "--corrupt=V2"},
                    "bad --corrupt 'V2'"},
        RefusalCase{"second_corruption_one_word",
                    {"--program", ENVPROBE_PATH, "--corrupt=V1:empty", "--corrupt", "V2:empty"},
                    "only one --corrupt may be given"},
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

// What the launcher says when the kernel refuses to start PROGRAM with ERROR.
std::string cannot_run_line(const std::string& program, int error) {
  return "envprobe_launch: cannot run '" + program + "': " + std::strerror(error) + "\n";
}

// The launcher either ran the program, which printed `output` (refusal 0),
// or could not start `program`, for the kernel's reason `refusal`.
void expect_ran_or_refused(const ProcessResult& result, const std::string& output,
                           const std::string& program, int refusal) {
  if (refusal == 0) {
    EXPECT_EQ(result.out, output);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  } else {
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, cannot_run_line(program, refusal));
    EXPECT_EQ(result.exit_status, 2);
  }
}

// The ELF header of an executable for another machine (IA-64, which no
// emulator registered with the kernel is likely to take), loading nothing.
std::string foreign_machine_elf_header() {
  Elf64_Ehdr header = {};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_IA_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// The executable ELF with its loader (the PT_INTERP path) renamed to one
// that does not exist, of the same length so that nothing else moves.
std::string with_missing_loader(std::string elf) {
  Elf64_Ehdr header;
  if (elf.size() < sizeof header) {
    ADD_FAILURE() << "not an ELF file: too short";
    return elf;
  }
  std::memcpy(&header, elf.data(), sizeof header);
  for (size_t i = 0; i < header.e_phnum; ++i) {
    size_t entry = header.e_phoff + i * header.e_phentsize;
    Elf64_Phdr segment;
    if (entry + sizeof segment > elf.size()) break;
    std::memcpy(&segment, elf.data() + entry, sizeof segment);
    if (segment.p_type != PT_INTERP) continue;
    if (segment.p_filesz == 0 || segment.p_offset + segment.p_filesz > elf.size()) break;
    std::string missing = "/nonexistent/";
    missing.resize(segment.p_filesz - 1, 'x');  // the terminating NUL stays
    elf.replace(segment.p_offset, missing.size(), missing);
    return elf;
  }
  ADD_FAILURE() << "the ELF file names no loader";
  return elf;
}

// Whatever the kernel can start runs, and whatever it refuses ends with its
// reason and status 2: nothing is handed to /bin/sh (which would run shell
// text behind an ELF header, or behind a #! line it cannot use, and pass its
// SUCCESS off as envprobe's), and no other program's status stands for the
// launcher's.
TEST(EnvprobeLaunch, RunsWhatTheKernelStartsAndReportsItsRefusal) {
  ScratchDir scratch;
  std::string not_executable = scratch.write_file("not_executable", "#!/bin/sh\n");
  std::string shell_text = write_executable(scratch, "shell_text", "echo ran by a shell\n");
  std::string foreign_elf =
      write_executable(scratch, "foreign_elf", foreign_machine_elf_header() + "\necho SUCCESS\n");
  // chain[n] is a #! script whose interpreter is chain[n-1]; chain[0]'s is /bin/sh.
  std::vector<std::string> chain = {write_executable(scratch, "chain0", "#!/bin/sh\necho ran\n")};
  for (int n = 1; n <= 4; ++n)
    chain.push_back(
        write_executable(scratch, "chain" + std::to_string(n), "#!" + chain.back() + "\n"));
  // Interpreters whose paths do not fit in the 256 bytes of a #! line that
  // Linux reads: one in ASCII, one in two-byte characters that fit in 256
  // characters (the launcher runs in a UTF-8 locale).
  std::string long_directory = scratch / std::string(250, 'd');
  std::string long_utf8_directory = scratch / repeated("\xc3\xa9", 127);  // 127 x U+00E9
  for (const std::string& directory : {long_directory, long_utf8_directory}) {
    EXPECT_EQ(mkdir(directory.c_str(), 0755), 0) << std::strerror(errno);
    EXPECT_EQ(symlink("/bin/sh", (directory + "/sh").c_str()), 0) << std::strerror(errno);
  }
  struct {
    std::string label;
    std::string contents;
    int refusal;  // the kernel's errno; 0: runs and prints "ran"
  } const cases[] = {
      {"shell text", "echo ran by a shell\n", ENOEXEC},
      {"empty file", "", ENOEXEC},
      {"missing interpreter", "#!/nonexistent/sh\necho ran\n", ENOENT},
      {"interpreter not executable", "#!" + not_executable + "\necho ran\n", EACCES},
      {"no interpreter named", "#!\necho ran\n", ENOEXEC},
      {"script", "#!/bin/sh\necho ran\n", 0},
      {"script with blank and argument", "#! /bin/sh -e\necho ran\n", 0},
      {"interpreter is shell text", "#!" + shell_text + "\necho ran\n", ENOEXEC},
      {"five scripts in a row", "#!" + chain[3] + "\n", 0},
      {"six scripts in a row", "#!" + chain[4] + "\n", ELOOP},
      {"interpreter name past 256 bytes", "#!" + long_directory + "/sh\necho ran\n", ENOEXEC},
      {"interpreter name past 256 bytes in fewer characters",
       "#!" + long_utf8_directory + "/sh\necho SUCCESS\n", ENOEXEC},
      {"argument past 256 bytes", "#!/bin/sh -e" + std::string(300, ' ') + "\necho ran\n", 0},
      {"ELF magic then shell text",
       "\x7f"
       "ELF\necho SUCCESS\n",
       ENOEXEC},
      {"ELF of another machine", foreign_machine_elf_header() + "\necho SUCCESS\n", ENOEXEC},
      {"interpreter is an ELF of another machine", "#!" + foreign_elf + "\necho SUCCESS\n",
       ENOEXEC},
      {"ELF whose loader is missing", with_missing_loader(read_file(ENVPROBE_PATH)), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string program = write_executable(scratch, "program", c.contents);
    ProcessResult result = run_launcher({"--program", program}, {"LC_ALL=C.UTF-8"});
    expect_ran_or_refused(result, "ran\n", program, c.refusal);
  }
}

// The program run is the path given, byte for byte, relative to the
// current folder unless it starts with a slash: not looked up in PATH (a
// name without a slash is started as ./NAME), not trimmed of a trailing
// newline as a shell's $(...) would, not refused for an '='. Each script
// prints the path it was started by.
TEST(EnvprobeLaunch, RunsExactlyThePathGiven) {
  ScratchDir scratch;
  ASSERT_EQ(mkdir((scratch / "bin").c_str(), 0755), 0) << std::strerror(errno);
  const std::string print_own_path = "#!/bin/sh\necho \"$0\"\n";
  for (const char* name : {"bin/program", "program", "newline", "newline\n", "lone", "a=b"})
    write_executable(scratch, name, print_own_path);
  struct {
    std::string program;  // as given to --program
    std::string run;      // the path started; empty: none, the launcher says the kernel's reason
  } const cases[] = {
      {"program", "./program"},
      {"./program", "./program"},
      {"bin/program", "bin/program"},
      {scratch / "newline\n", scratch / "newline\n"},
      {"newline\n", "./newline\n"},
      {scratch / "lone\n", ""},
      {"a=b", "./a=b"},
  };
  testing_support::ProcessOptions options;
  options.cwd = scratch.path();
  options.env = environment_with({"PATH=" + scratch / "bin" + ":/usr/bin:/bin"}, {"ENVPROBE"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessResult result = run_process({ENVPROBE_LAUNCH_PATH, "--program", c.program}, options);
    if (!c.run.empty()) {
      EXPECT_EQ(result.out, c.run + "\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exit_status, 0);
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, cannot_run_line(c.program, ENOENT));
      EXPECT_EQ(result.exit_status, 2);
    }
  }
}

// A relative path works wherever the kernel takes it: from a working
// folder whose absolute path is longer than any path the kernel takes, and
// from one that was removed (where it names nothing, said as the kernel
// says it). The folders are made and entered one level at a time.
TEST(EnvprobeLaunch, RunsARelativePathFromAnyWorkingFolder) {
  ScratchDir scratch;
  const std::string level(200, 'd');
  const int kLevels = 25;  // 25 x 201 bytes: over 5000, past PATH_MAX
  int folder = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(mkdirat(folder, level.c_str(), 0755), 0) << std::strerror(errno);
    int deeper = openat(folder, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(folder);
    ASSERT_GE(deeper, 0);
    folder = deeper;
  }
  ASSERT_EQ(symlinkat(ENVPROBE_PATH, folder, "ep"), 0) << std::strerror(errno);
  ASSERT_EQ(mkdirat(folder, "gone", 0755), 0) << std::strerror(errno);
  struct {
    const char* what;
    const char* enter;  // the folder below the deepest one to work in
    bool remove_it;
    std::string out, err;
    int status;
  } const cases[] = {
      {"a long path", ".", false, expected_report(), "", 0},
      {"a removed folder", "gone", true, "", cannot_run_line("ep", ENOENT), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ProcessOptions options;
    options.env = environment_with({}, {"ENVPROBE"});
    options.before_exec = [&] {
      return fchdir(folder) == 0 && chdir(c.enter) == 0 && (!c.remove_it || rmdir("../gone") == 0);
    };
    ProcessResult result = run_process({ENVPROBE_LAUNCH_PATH, "--program", "ep"}, options);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exit_status, c.status);
  }
  // Removed one level at a time too: no path to the deepest ones fits.
  unlinkat(folder, "ep", 0);
  close(folder);
  std::string path = scratch.path();
  folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<int> levels = {folder};
  for (int i = 0; i < kLevels; ++i)
    levels.push_back(openat(levels.back(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = kLevels; i > 0; --i) {
    close(levels[i]);
    EXPECT_EQ(unlinkat(levels[i - 1], level.c_str(), AT_REMOVEDIR), 0) << std::strerror(errno);
  }
  close(levels[0]);
}

// Starting a program needs only the permission to execute it: an envprobe
// that its user may run but not read runs as it would from a shell.
TEST(EnvprobeLaunch, RunsAnExecuteOnlyProgramForAnOrdinaryUser) {
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    TARVOK_REQUIRE_TOOL("setpriv", "util-linux");
    argv = {testing_support::find_tool("setpriv"), "--reuid=" + std::to_string(kNobody),
            "--regid=" + std::to_string(kNogroup), "--clear-groups"};
  }
  ScratchDir scratch;
  ASSERT_EQ(chmod(scratch.path().c_str(), 0711), 0) << std::strerror(errno);
  std::string program = scratch.write_file("envprobe", read_file(ENVPROBE_PATH));
  ASSERT_EQ(chmod(program.c_str(), 0711), 0) << std::strerror(errno);
  argv.insert(argv.end(), {ENVPROBE_LAUNCH_PATH, "--program", program});
  testing_support::ProcessOptions options;
  options.env = environment_with({}, {"ENVPROBE"});
  ProcessResult result = run_process(argv, options);
  EXPECT_EQ(result.out, expected_report());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

TEST(EnvprobeLaunch, HelpGoesToStandardOutput) {
  for (const char* option : {"-h", "--help"}) {
    SCOPED_TRACE(option);
    ProcessResult result = run_launcher({"--program", ENVPROBE_PATH, option, "--bogus"});
    EXPECT_THAT(result.out, StartsWith("Usage: envprobe_launch [--program PATH] [--corrupt "));
    EXPECT_THAT(result.out, EndsWith("\nExit status: envprobe's, or 2 when the launcher cannot "
                                     "run it as asked.\n"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  }
}

// Help or a version that could not be written is the launcher's own failure,
// said on standard error, never a success; nor envprobe's status 1.
TEST(EnvprobeLaunch, UnwrittenHelpOrVersionIsTheLaunchersFailure) {
  struct {
    const char* option;
    bool closed;  // standard output closed; else /dev/full
    int write_error;
  } const cases[] = {
      {"--help", true, EBADF},
      {"--version", true, EBADF},
      {"--help", false, ENOSPC},
      {"--version", false, ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + (c.closed ? " to a closed output" : " to /dev/full"));
    testing_support::ProcessOptions options;
    options.stdout_closed = c.closed;
    if (!c.closed) options.stdout_path = "/dev/full";
    ProcessResult result = run_process({ENVPROBE_LAUNCH_PATH, c.option}, options);
    EXPECT_EQ(result.err,
              std::string("envprobe_launch: write error: ") + std::strerror(c.write_error) + "\n");
    EXPECT_EQ(result.exit_status, 2);
  }
}

// Memory that runs out is the launcher's own failure, said as such: neither
// an abort nor envprobe's status 1. The preloaded allocator refuses the
// absolute path made from a long relative one.
TEST(EnvprobeLaunch, OutOfMemoryIsTheLaunchersFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' run-time library must be loaded first, before a preloaded "
                  "allocator, and has an allocator of its own";
#endif
  testing_support::ProcessOptions options;
  options.env = environment_with({std::string("LD_PRELOAD=") + REFUSING_ALLOCATOR_PATH}, {});
  std::string long_relative_path(REFUSED_ALLOCATION_BYTES + 1000, 'p');
  ProcessResult result =
      run_process({ENVPROBE_LAUNCH_PATH, "--program", long_relative_path}, options);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "envprobe_launch: out of memory\n");
  EXPECT_EQ(result.exit_status, 2);
}

// Started through a symbolic link (here a relative one, from another
// directory), the launcher finds its default program beside the real file,
// and still calls itself by its own name in its version line.
TEST(EnvprobeLaunch, ThroughALinkFindsTheDefaultProgramBesideItself) {
  ScratchDir scratch;
  for (const char* dir : {"tree", "bin"}) ASSERT_EQ(mkdir((scratch / dir).c_str(), 0755), 0) << dir;
  write_executable(scratch, "tree/envprobe_launch", read_file(ENVPROBE_LAUNCH_PATH));
  ASSERT_EQ(symlink(ENVPROBE_PATH, (scratch / "tree/envprobe").c_str()), 0);
  std::string link = scratch / "bin/launcher";
  ASSERT_EQ(symlink("../tree/envprobe_launch", link.c_str()), 0);

  testing_support::ProcessOptions options;
  options.env = environment_with({}, {"ENVPROBE"});
  ProcessResult result = run_process({link}, options);
  EXPECT_EQ(result.out, expected_report());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);

  ProcessResult version = run_process({link, "--version"}, options);
  EXPECT_EQ(version.out, std::string("envprobe_launch (Tarvok) ") + TARVOK_VERSION + "\n");
  EXPECT_EQ(version.exit_status, 0);
}

// Without --program and with ENVPROBE unset or empty, the program is the
// envprobe beside the launcher, whatever stands there: what the kernel
// will not start is reported with its reason, naming that path; nothing
// else is tried.
TEST(EnvprobeLaunch, TheDefaultProgramIsTheEnvprobeBesideTheLauncher) {
  struct {
    const char* what;
    std::function<bool(const std::string& beside)> make;  // false: could not
    const char* envprobe_variable;                        // nullptr: unset
    int refusal;                                          // 0: envprobe runs
  } const cases[] = {
      {"envprobe", [](const std::string& p) { return symlink(ENVPROBE_PATH, p.c_str()) == 0; },
       nullptr, 0},
      {"envprobe, ENVPROBE empty",
       [](const std::string& p) { return symlink(ENVPROBE_PATH, p.c_str()) == 0; }, "", 0},
      {"a directory", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, nullptr,
       EACCES},
      {"a file without execute permission",
       [](const std::string& p) {
         return std::filesystem::copy_file(ENVPROBE_PATH, p) && chmod(p.c_str(), 0644) == 0;
       },
       nullptr, EACCES},
      {"nothing", [](const std::string&) { return true; }, nullptr, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    std::string launcher =
        write_executable(scratch, "envprobe_launch", read_file(ENVPROBE_LAUNCH_PATH));
    std::string beside = scratch / "envprobe";
    ASSERT_TRUE(c.make(beside)) << std::strerror(errno);
    // Where a launcher of the source tree once looked as well.
    ASSERT_EQ(mkdir((scratch / "build").c_str(), 0755), 0);
    testing_support::ProcessOptions options;
    options.env = c.envprobe_variable != nullptr
                      ? environment_with({std::string("ENVPROBE=") + c.envprobe_variable})
                      : environment_with({}, {"ENVPROBE"});
    expect_ran_or_refused(run_process({launcher}, options), expected_report(), beside, c.refusal);
  }
}

}  // namespace
