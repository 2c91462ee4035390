// Tests of diskwatch_host, the small host program, run as a real process:
// what it prints for a directory, how it reports a walk that failed or
// could not read everything, and how it treats its command line; and of
// its manual page's list of privilege states.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "file_holder.h"
#include "other_user.h"
#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "strace_fault.h"
#include "tarvok/tarvok_priv.h"
#include "test_cgroup.h"

namespace {

using testing_support::allocated_bytes;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::ScratchDir;

// The owner that the tests give a job directory to when they run as root,
// so that PRIV_USER reads it as a user who may be shut out; no passwd entry.
constexpr uid_t kJobOwner = 54321;

// Runs the host, killed after a while: a bad -repeat must not measure for ever.
ProcessResult run_host(std::vector<std::string> args) {
  args.insert(args.begin(), DISKWATCH_HOST_PATH);
  ProcessOptions options;
  options.time_limit_seconds = 10;
  return run_process(args, options);
}

TEST(DiskwatchHost, PrintsTheFiguresOfTheWalk) {
  ScratchDir dir;
  std::string once = dir.write_file("once", std::string(6000, 'o'));
  std::string twice = dir.write_file("twice", std::string(9000, 't'));
  ASSERT_EQ(link(twice.c_str(), (dir / "twice_again").c_str()), 0);

  struct Case {
    std::vector<std::string> options;
    long long size;
    int count;
  };
  for (const Case& c : {Case{{}, allocated_bytes(once) + allocated_bytes(twice), 3},
                        Case{{"-skipmultilink"}, allocated_bytes(once), 1},
                        Case{{"-priv", "PRIV_FILE_OWNER", "-repeat", "3"},
                             allocated_bytes(once) + allocated_bytes(twice),
                             3}}) {
    std::vector<std::string> args = c.options;
    args.push_back(dir.path());
    ProcessResult result = run_host(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "execute_size " + std::to_string(c.size) + "\nfile_count " +
                              std::to_string(c.count) + "\n");
  }
}

// -repeat N walks the tree N times, each walk reading the directory with
// the same calls (counted in a trace of getdents64).
TEST(DiskwatchHost, RepeatWalksTheTreeThatManyTimes) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir dir;
  dir.write_file("file", "f");
  ScratchDir traces;
  auto reads = [&](const std::string& repeat) {
    const std::string trace = traces / ("trace_" + repeat);
    ProcessResult result =
        testing_support::run_traced({"-o", trace, "-e", "trace=getdents64"},
                                    {DISKWATCH_HOST_PATH, "-repeat", repeat, dir.path()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::string text = read_file(trace);
    return std::count(text.begin(), text.end(), '\n');
  };
  const long once = reads("1");
  ASSERT_GT(once, 0);
  EXPECT_EQ(reads("12"), 12 * once);
}

// The walk reports a start it cannot measure as 0 and 0; the host must not
// pass that off as an empty directory. It names the directory and the
// reason once: the walk's own D_ERROR line shows only with -debug.
TEST(DiskwatchHost, StartThatCannotBeMeasuredFailsWithTheReason) {
  ScratchDir scratch;
  std::string file = scratch.write_file("plain_file", "x");
  std::string unreadable = scratch / "unreadable";
  ASSERT_EQ(mkdir(unreadable.c_str(), 0), 0);
  std::string link = scratch / "link_to_dir";
  ASSERT_EQ(symlink(scratch.path().c_str(), link.c_str()), 0);
  struct {
    std::string start;
    std::string reason;
    bool applies;
  } const cases[] = {
      {"/nonexistent/job_dir", "No such file or directory", true},
      {file, "Not a directory", true},
      {link, "a symbolic link, which is not followed", true},
      // Root reads a directory whatever its mode.
      {unreadable, "Permission denied", geteuid() != 0},
  };
  for (const auto& c : cases) {
    if (!c.applies) continue;
    SCOPED_TRACE(c.start);
    const std::string message = "diskwatch_host: " + c.start + ": " + c.reason + "\n";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"-repeat", "3"}, {"-debug"}}) {
      std::vector<std::string> args = options;
      args.push_back(c.start);
      ProcessResult result = run_host(args);
      EXPECT_EQ(result.exit_status, 1) << testing::PrintToString(args);
      EXPECT_EQ(result.out, "");
      if (options.empty())
        EXPECT_EQ(result.err, message);
      else
        EXPECT_TRUE(result.err.ends_with(message)) << result.err;
    }
  }
}

// A walk that cannot go on for want of descriptors fails as a start does:
// no figures, the reason, status 1. Under a limit of 5 the host has two
// descriptors to spare at most, one fewer than the walk needs below the
// first level.
TEST(DiskwatchHost, WalkThatRunsOutOfDescriptorsFails) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "a/b/c").c_str(), 0755), 0);
  ProcessOptions options;
  options.max_open_files = 5;
  ProcessResult result = run_process({DISKWATCH_HOST_PATH, dir.path()}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("diskwatch_host: " + dir.path() + ": ")) << result.err;
  EXPECT_TRUE(result.err.ends_with(": Too many open files\n")) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// The host started with a limit of 12 descriptors, as `prlimit --nofile=12`
// would start it, measures the whole of a tree deeper than the walk keeps
// descriptors for: 30 nested directories, each beside a file of its own
// name and size.
TEST(DiskwatchHost, UnderALimitOfTwelveDescriptorsMeasuresTheWholeTree) {
  ScratchDir scratch;
  std::vector<std::string> entries;
  std::string dir;  // relative to scratch, "" or ending in '/'
  for (int level = 0; level < 30; ++level) {
    entries.push_back(scratch / (dir + "d"));
    ASSERT_EQ(mkdir(entries.back().c_str(), 0755), 0) << entries.back();
    entries.push_back(scratch.write_file(dir + "f" + std::to_string(level),
                                         std::string(1000 * (level + 1), 'f')));
    dir += "d/";
  }
  long long total = 0;
  for (const std::string& entry : entries) total += allocated_bytes(entry);
  ProcessOptions options;
  options.max_open_files = 12;
  ProcessResult host = run_process({DISKWATCH_HOST_PATH, scratch.path()}, options);
  EXPECT_EQ(host.exit_status, 0);
  EXPECT_EQ(host.err, "");
  EXPECT_EQ(host.out, "execute_size " + std::to_string(total) + "\nfile_count " +
                          std::to_string(entries.size()) + "\n");
}

// Parts of the tree that the reader may not read leave the figures a lower
// bound: they are printed as ever, and a line on standard error says so and
// how much was left out, each count in its place, also when only one of
// them is not 0; the status stays 0. The tree is read under PRIV_USER, as
// its owner when the tests run as root.
TEST(DiskwatchHost, LowerBoundIsPrintedAndSaidOnStandardError) {
  struct Case {
    bool closed;  // a directory of mode 000, not entered
    bool listed;  // one of mode 0444, its two files counted without their size
    const char* counts;
  };
  for (const Case& c : {Case{true, true, "directories not entered: 1; entries without size: 2"},
                        Case{true, false, "directories not entered: 1; entries without size: 0"},
                        Case{false, true, "directories not entered: 0; entries without size: 2"}}) {
    SCOPED_TRACE(c.counts);
    ScratchDir dir;
    std::vector<std::string> owned = {dir.path(), dir.write_file("kept", std::string(6000, 'k'))};
    std::map<std::string, mode_t> modes;
    if (c.closed) {
      owned.push_back(dir / "closed");
      ASSERT_EQ(mkdir(owned.back().c_str(), 0755), 0);
      dir.write_file("closed/inside", std::string(9000, 'i'));
      modes[owned.back()] = 0;
    }
    if (c.listed) {
      owned.push_back(dir / "listed");
      ASSERT_EQ(mkdir(owned.back().c_str(), 0755), 0);
      dir.write_file("listed/f", std::string(9000, 'f'));
      dir.write_file("listed/g", std::string(9000, 'g'));
      modes[owned.back()] = 0444;
    }
    long long size = 0;
    for (const std::string& path : owned) {
      if (path != dir.path()) size += allocated_bytes(path);
      if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), kJobOwner, kJobOwner), 0) << path;
      }
    }
    for (const auto& [path, mode] : modes) ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;

    const std::string figures = "execute_size " + std::to_string(size) + "\nfile_count " +
                                std::to_string(1 + (c.closed ? 1 : 0) + (c.listed ? 3 : 0)) + "\n";
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-repeat", "2"}}) {
      std::vector<std::string> args = {"-priv", "PRIV_USER"};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(dir.path());
      ProcessResult result = run_host(args);
      EXPECT_EQ(result.exit_status, 0) << testing::PrintToString(args);
      EXPECT_EQ(result.out, figures);
      EXPECT_EQ(result.err, "diskwatch_host: " + dir.path() + ": the figures are a lower bound (" +
                                c.counts + ")\n");
    }
  }
}

// Whether a process other than this one holds `path` open.
bool held_open_elsewhere(const std::string& path) {
  const std::string self = std::to_string(getpid());
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(fd.path(), unreadable) == path) return true;
    }
  }
  return false;
}

// A directory moved during the walk ahead of it, to where the walk meets it
// again: the figures, the tree's all the same, are a lower bound (another
// directory might have moved behind the walk unseen), and a line on standard
// error says so and how many moves the walk saw; the status stays 0. The
// walk is held in "moving" for 1 s (strace delays its first getdents64
// there), and a thread of the test moves it into "later", listed after it,
// once the host holds it open.
TEST(DiskwatchHost, DirectoryMovedDuringTheWalkIsSaidOnStandardError) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir dir;
  const std::string top = std::filesystem::canonical(dir.path());
  ASSERT_EQ(mkdir((top + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top + "/b").c_str(), 0755), 0);
  std::vector<std::string> order;
  for (const auto& entry : std::filesystem::directory_iterator(top))
    order.push_back(entry.path().filename());
  const std::string moving = top + "/" + order.front(), later = top + "/" + order.back();
  const std::string inside = dir.write_file(order.front() + "/inside", std::string(7000, 'i'));
  const std::string figures =
      "execute_size " +
      std::to_string(allocated_bytes(moving) + allocated_bytes(later) + allocated_bytes(inside)) +
      "\nfile_count 3\n";

  std::string mover_failure = "the host never held " + moving + " open";
  std::thread mover([&] {
    for (int poll = 0; poll < 1000; ++poll) {
      if (held_open_elsewhere(moving)) {
        mover_failure = std::rename(moving.c_str(), (later + "/moved").c_str()) == 0
                            ? ""
                            : "rename: " + std::string(std::strerror(errno));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ProcessOptions options;
  options.time_limit_seconds = 10;
  options.cwd = "/";
  ProcessResult result = testing_support::run_under_strace(
      {moving}, "getdents64:delay_exit=1000000:when=1", {DISKWATCH_HOST_PATH, top}, options);
  mover.join();
  ASSERT_EQ(mover_failure, "");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, figures);
  EXPECT_EQ(result.err, "diskwatch_host: " + top +
                            ": the figures are a lower bound because directories moved during "
                            "the walk (moves seen: 1)\n");
}

// Each bad command line ends with status 1, nothing on standard output and
// its own message on standard error; an argument too many or no directory
// at all is followed by the usage text that -help prints.
TEST(DiskwatchHost, RejectsBadCommandLines) {
  ProcessResult help = run_host({"-help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out.rfind("Usage: diskwatch_host", 0), 0u);
  const std::string& usage = help.out;
  const std::string no_priv_state =
      "diskwatch_host: -priv needs a privilege state name: PRIV_UNKNOWN, PRIV_ROOT, "
      "PRIV_TARVOK, PRIV_TARVOK_FINAL, PRIV_USER, PRIV_USER_FINAL, PRIV_FILE_OWNER\n";
  const std::string no_repeat_count = "diskwatch_host: -repeat needs a positive number\n";
  const std::string no_budget =
      "diskwatch_host: -budget needs a positive decimal number of seconds, such as 0.5\n";
  const std::string budget_too_small =
      "diskwatch_host: -budget is under a nanosecond (0.000000001), the smallest budget a walk "
      "can keep\n";
  const std::string no_slice =
      "diskwatch_host: -slice needs a positive decimal number of seconds, such as 0.5\n";
  const std::string slice_too_small =
      "diskwatch_host: -slice is under a nanosecond (0.000000001), the smallest slice a walk "
      "can keep\n";
  const std::string slice_and_budget =
      "diskwatch_host: -slice and -budget bound a walk each their own way: give one\n";
  const std::string no_interval =
      "diskwatch_host: -interval needs a positive decimal number of seconds, such as 0.5\n";
  const std::string interval_and_budget =
      "diskwatch_host: -budget bounds a walk that is not kept, as -interval keeps it\n";
  const std::string no_pids = "diskwatch_host: -pid needs process IDs, such as 1234 or 1234,5678\n";
  const std::string no_cgroup =
      "diskwatch_host: -cgroup needs a cgroup directory, and is given once\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : {
           Case{{}, usage},
           Case{{"-priv", "PRIV_NOBODY", "/tmp"}, no_priv_state},
           Case{{"-priv"}, no_priv_state},
           Case{{"-repeat", "0", "/tmp"}, no_repeat_count},
           Case{{"-repeat", "99999999999999999999", "/tmp"}, no_repeat_count},
           Case{{"-repeat", "-99999999999999999999", "/tmp"}, no_repeat_count},
           Case{{"-repeat", "12x", "/tmp"}, no_repeat_count},
           // strtol alone would take these for 3.
           Case{{"-repeat", " 3", "/tmp"}, no_repeat_count},
           Case{{"-repeat", "+3", "/tmp"}, no_repeat_count},
           Case{{"-repeat", "", "/tmp"}, no_repeat_count},
           Case{{"/tmp", "-budget"}, no_budget},
           Case{{"-budget", "0", "/tmp"}, no_budget},
           Case{{"-budget", "0.000", "/tmp"}, no_budget},
           Case{{"-budget", "-1", "/tmp"}, no_budget},
           Case{{"-budget", ".", "/tmp"}, no_budget},
           Case{{"-budget", "", "/tmp"}, no_budget},
           Case{{"-budget", "1e3", "/tmp"}, no_budget},
           Case{{"-budget", "0x10", "/tmp"}, no_budget},
           Case{{"-budget", "inf", "/tmp"}, no_budget},
           Case{{"-budget", "nan", "/tmp"}, no_budget},
           Case{{"-budget", "1.5s", "/tmp"}, no_budget},
           Case{{"-budget", " 2", "/tmp"}, no_budget},
           Case{{"-budget", "0.0000000000", "/tmp"}, no_budget},
           Case{{"-budget", "0.0000000009", "/tmp"}, budget_too_small},
           // strtod makes this 0.
           Case{{"-budget", "0." + std::string(400, '0') + "1", "/tmp"}, budget_too_small},
           Case{{"-slice", "0", "/tmp"}, no_slice},
           // -s is short of -sl, the shortest -slice, and of -skipmultilink.
           Case{{"-s", "0.05", "/tmp"}, "diskwatch_host: unexpected argument \"-s\"\n" + usage},
           Case{{"-slice", "0.0000000009", "/tmp"}, slice_too_small},
           Case{{"-slice", "0.05", "-budget", "1", "/tmp"}, slice_and_budget},
           Case{{"-interval", "0", "/tmp"}, no_interval},
           Case{{"/tmp", "-i"}, no_interval},
           Case{{"-i", "60", "-budget", "1", "/tmp"}, interval_and_budget},
           Case{{"-c", "/tmp"}, "diskwatch_host: unexpected argument \"-c\"\n" + usage},
           // A dash alone is short of every option.
           Case{{"-", "/tmp"}, "diskwatch_host: unexpected argument \"-\"\n" + usage},
           Case{{"/tmp", "-pid"}, no_pids},
           Case{{"-pid", "", "/tmp"}, no_pids},
           Case{{"-pid", "0", "/tmp"}, no_pids},
           Case{{"-pid", "12,", "/tmp"}, no_pids},
           Case{{"-pid", ",12", "/tmp"}, no_pids},
           Case{{"-pid", "12,,34", "/tmp"}, no_pids},
           Case{{"-pid", "-12", "/tmp"}, no_pids},
           Case{{"-pid", "+12", "/tmp"}, no_pids},
           Case{{"-pid", "12 ", "/tmp"}, no_pids},
           Case{{"-pid", "2147483648", "/tmp"}, no_pids},
           Case{{"/tmp", "-cgroup"}, no_cgroup},
           Case{{"-cgroup", "", "/tmp"}, no_cgroup},
           Case{{"-cgroup", "/a", "-cg", "/b", "/tmp"}, no_cgroup},
           Case{{"-bogus", "/tmp"}, "diskwatch_host: unexpected argument \"-bogus\"\n" + usage},
           Case{{"/tmp", "/var"}, "diskwatch_host: unexpected argument \"/var\"\n" + usage},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProcessResult result = run_host(c.args);
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// The privilege states, as the library names them, in its order.
std::vector<std::string> library_priv_state_names() {
  std::vector<std::string> known;
  for (unsigned state = 0; state < _priv_state_threshold; ++state)
    known.push_back(priv_state_name(static_cast<priv_state>(state)));
  return known;
}

// Every state name in `text`, in order.
std::vector<std::string> priv_state_names_in(const std::string& text) {
  std::vector<std::string> names;
  const std::regex state_name("PRIV_[A-Z_]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), state_name);
       it != std::sregex_iterator(); ++it)
    names.push_back(it->str());
  return names;
}

// -help names every state that -priv takes, in the library's order, and
// then the one taken by default.
TEST(DiskwatchHost, HelpListsEveryPrivilegeStateByName) {
  ProcessResult help = run_host({"-help"});
  ASSERT_EQ(help.exit_status, 0);
  const size_t begin = help.out.find("  -priv ");
  ASSERT_NE(begin, std::string::npos) << help.out;
  const size_t end = help.out.find("\n  -", begin);
  std::vector<std::string> expected = library_priv_state_names();
  expected.push_back("PRIV_UNKNOWN");
  EXPECT_EQ(priv_state_names_in(help.out.substr(begin, end - begin)), expected) << help.out;
}

// -help fits in 79 columns. The privilege states that -priv takes follow
// its line aligned with the option texts, 18 columns in, broken at spaces
// with each line as full as the next name lets it be; the default comes on
// a line of its own.
TEST(DiskwatchHost, HelpWrapsThePrivilegeStatesAlignedWithinSeventyNineColumns) {
  ProcessResult help = run_host({"-help"});
  ASSERT_EQ(help.exit_status, 0);
  std::vector<std::string> lines;
  std::istringstream text(help.out);
  for (std::string line; std::getline(text, line);) {
    EXPECT_LE(line.size(), 79u) << line;
    lines.push_back(line);
  }
  auto priv = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.starts_with("  -priv "); });
  ASSERT_NE(priv, lines.end()) << help.out;
  auto next_option = std::find_if(priv + 1, lines.end(),
                                  [](const std::string& line) { return line.starts_with("  -"); });
  const std::vector<std::string> states(priv + 1, next_option);
  ASSERT_GE(states.size(), 2u) << help.out;
  const std::string indent(18, ' ');
  for (size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(states[i]);
    EXPECT_TRUE(states[i].starts_with(indent + "PRIV_") ||
                (i + 1 == states.size() && states[i].starts_with(indent + "(default ")));
    if (i + 2 < states.size()) {
      const std::string next_name = states[i + 1].substr(18, states[i + 1].find(' ', 18) - 18);
      EXPECT_GT(states[i].size() + 1 + next_name.size(), 79u) << "room for " << next_name;
    }
  }
}

// The lines of the host's standard output, each a name and a number.
std::map<std::string, double> output_values(const std::string& out) {
  std::map<std::string, double> values;
  std::istringstream lines(out);
  std::string name;
  double value = 0;
  while (lines >> name >> value) values[name] = value;
  return values;
}

// The host with `args`, each read of a directory made to take `read_ms`
// milliseconds (strace delays getdents64).
ProcessResult run_with_slow_reads(int read_ms, std::vector<std::string> args) {
  args.insert(args.begin(), DISKWATCH_HOST_PATH);
  ProcessOptions options;
  options.time_limit_seconds = 20;
  return testing_support::run_traced(
      {"-o", "/dev/null", "-e", "trace=getdents64", "-e",
       "inject=getdents64:delay_enter=" + std::to_string(read_ms * 1000)},
      args, options);
}

// Makes sub/inside and beside in `dir`, a tree of two reads and three
// entries; `whole` is their allocated bytes, what the host reports for it.
void make_sub_inside_and_beside(const ScratchDir& dir, long long& whole) {
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0) << std::strerror(errno);
  std::string inside = dir.write_file("sub/inside", std::string(7000, 'i'));
  std::string beside = dir.write_file("beside", std::string(3000, 'b'));
  whole = allocated_bytes(dir / "sub") + allocated_bytes(inside) + allocated_bytes(beside);
}

// A budget that the walk does not reach changes nothing: the exact figures,
// nothing on standard error; one of 9000000000 seconds or more is no limit
// at all. -cost adds what the walk cost, after them: the tree has more
// entries than directories.
TEST(DiskwatchHost, BudgetNotReachedGivesTheExactFiguresAndCostWhenAsked) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  std::string file = dir.write_file("sub/file", std::string(7000, 'f'));
  std::string beside = dir.write_file("beside", std::string(3000, 'b'));
  const std::string figures = "execute_size " +
                              std::to_string(allocated_bytes(dir / "sub") + allocated_bytes(file) +
                                             allocated_bytes(beside)) +
                              "\nfile_count 3\n";
  for (const char* budget : {"60", "3600.25", "0.5", "7.", "99999999999999999999", "10000000000"}) {
    SCOPED_TRACE(budget);
    ProcessResult plain = run_host({"-budget", budget, dir.path()});
    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out, figures);

    ProcessResult costed = run_host({"-cost", "-bu", budget, dir.path()});
    EXPECT_EQ(costed.exit_status, 0);
    EXPECT_EQ(costed.err, "");
    ASSERT_TRUE(costed.out.starts_with(figures)) << costed.out;
    std::map<std::string, double> cost = output_values(costed.out.substr(figures.size()));
    EXPECT_EQ(cost.size(), 6u) << costed.out;
    EXPECT_EQ(cost["directories_read"], 2);
    EXPECT_EQ(cost["entries_stated"], 3);
    EXPECT_EQ(cost["way_back_opens"], 0) << "nothing to come back to";
    EXPECT_EQ(cost["search_reads"], 0);
    EXPECT_GT(cost["wall_seconds"], 0);
    EXPECT_LE(cost["cpu_seconds"], cost["wall_seconds"]);
  }
}

// A walk that runs out of its budget prints what it counted, a lower bound,
// and says so on standard error; the status stays 0. Every read of a
// directory is made to take 300 ms (strace delays getdents64), so a budget
// of 1 ms, or of the smallest that is taken, a nanosecond, has run out, at
// the latest, before the walk reads "sub", and the file inside it is never
// counted.
TEST(DiskwatchHost, SpentBudgetGivesALowerBoundSaidOnStandardError) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir dir;
  long long whole = 0;
  ASSERT_NO_FATAL_FAILURE(make_sub_inside_and_beside(dir, whole));
  for (const char* budget : {"0.001", "0.000000001"}) {
    SCOPED_TRACE(budget);
    ProcessResult result = run_with_slow_reads(300, {"-budget", budget, dir.path()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::map<std::string, double> figures = output_values(result.out);
    EXPECT_EQ(figures.size(), 2u) << result.out;
    EXPECT_LT(figures["file_count"], 3);
    EXPECT_LT(figures["execute_size"], whole);
    std::ostringstream expected;
    expected << "diskwatch_host: " << dir.path() << ": the figures are a lower bound because the "
             << "budget of " << budget << " s ran out after " << figures["file_count"]
             << " entries\n";
    EXPECT_EQ(result.err, expected.str());
  }
}

// The count that the line about a spent budget gives is the one printed,
// also when -skipmultilink leaves out entries that the walk examined. The
// directory is read in one go, which takes 500 ms: a budget of 0.25 s holds
// when the walk starts to read it and has run out before the read that
// would find its end. Of the three names the walk examines, two are links
// of one file, left out.
TEST(DiskwatchHost, SpentBudgetSaysTheCountThatIsPrinted) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir dir;
  std::string once = dir.write_file("once", std::string(6000, 'o'));
  std::string twice = dir.write_file("twice", std::string(9000, 't'));
  ASSERT_EQ(link(twice.c_str(), (dir / "twice_again").c_str()), 0);
  ProcessResult result =
      run_with_slow_reads(500, {"-skipmultilink", "-co", "-budget", "0.25", dir.path()});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::map<std::string, double> figures = output_values(result.out);
  EXPECT_EQ(figures["execute_size"], allocated_bytes(once)) << result.out;
  EXPECT_EQ(figures["file_count"], 1) << result.out;
  EXPECT_EQ(figures["directories_read"], 1) << result.out;
  EXPECT_EQ(figures["entries_stated"], 3) << result.out;
  EXPECT_EQ(result.err, "diskwatch_host: " + dir.path() +
                            ": the figures are a lower bound because the budget of 0.25 s ran out "
                            "after 1 entries\n");
}

// A walk that waits for its reads spends wall-clock time, not CPU time:
// -cost gives the waiting in the wall time and leaves it out of the CPU
// time. Every read of a directory takes 100 ms (strace delays getdents64),
// and the walk of a directory with a subdirectory reads each twice (its
// entries, then its end): 400 ms of waiting, of which the CPU time, a few
// milliseconds of work, holds none.
TEST(DiskwatchHost, CostGivesTheWaitingInWallTimeNotInCpuTime) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  dir.write_file("sub/inside", "i");
  ProcessResult result = run_with_slow_reads(100, {"-cost", dir.path()});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::map<std::string, double> cost = output_values(result.out);
  EXPECT_EQ(cost["directories_read"], 2) << result.out;
  EXPECT_GE(cost["wall_seconds"], 0.4) << result.out;
  EXPECT_LT(cost["cpu_seconds"], cost["wall_seconds"] - 0.3) << result.out;
}

// Each measurement of a walk in slices prints its figures and what they
// are. Every read of a directory takes 100 ms (strace delays getdents64),
// so a slice of 10 ms reads once: the walk of a directory with a
// subdirectory takes several measurements, each a lower bound that grows,
// then the whole tree's figures, walk 1's, which later measurements repeat
// while the next walk is under way, with what that one has counted so far.
TEST(DiskwatchHost, SliceGivesEachCallsFiguresLowerBoundUntilTheWalkEnds) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir dir;
  long long whole = 0;
  ASSERT_NO_FATAL_FAILURE(make_sub_inside_and_beside(dir, whole));
  const time_t run_began = std::time(nullptr);
  ProcessResult result = run_with_slow_reads(100, {"-sl", "0.01", "-repeat", "7", dir.path()});
  const time_t run_ended = std::time(nullptr);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::istringstream lines(result.out);
  std::string line;
  std::vector<std::map<std::string, double>> calls;
  std::vector<std::string> verdicts, under_way;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    double value = 0;
    words >> name;
    if (name == "call") {
      calls.emplace_back();
      under_way.emplace_back();
    }
    if (name == "walk") verdicts.push_back(line);
    if (name == "under") under_way.back() = line;
    if (!calls.empty() && words >> value) calls.back()[name] = value;
  }
  ASSERT_EQ(calls.size(), 7u) << result.out;
  ASSERT_EQ(verdicts.size(), 7u) << result.out;
  size_t ended = 0;
  while (ended < verdicts.size() && verdicts[ended].starts_with("walk unfinished")) {
    EXPECT_EQ(verdicts[ended], "walk unfinished after " + std::to_string(ended + 1) +
                                   (ended == 0 ? " slice" : " slices") + ": a lower bound");
    EXPECT_LE(calls[ended]["file_count"], 3);
    EXPECT_LE(calls[ended]["execute_size"], whole);
    EXPECT_EQ(under_way[ended], "") << "the figures are those of the walk under way";
    if (ended > 0) {
      EXPECT_GE(calls[ended]["file_count"], calls[ended - 1]["file_count"]);
    }
    ++ended;
  }
  ASSERT_GE(ended, 2u) << "a walk of several reads took one slice:\n" << result.out;
  ASSERT_LT(ended, 7u) << "no walk ended:\n" << result.out;
  for (size_t call = ended; call < calls.size(); ++call) {
    EXPECT_EQ(calls[call]["call"], call + 1);
    EXPECT_EQ(calls[call]["file_count"], 3);
    EXPECT_EQ(calls[call]["execute_size"], whole);
    EXPECT_NE(verdicts[call].find(" after " + std::to_string(ended + 1) + " slices, "),
              std::string::npos)
        << verdicts[call];
    // The next walk begins in the call after the one in which the first
    // ended, and counts a lower bound of the tree.
    if (call > ended) {
      std::smatch so_far;
      ASSERT_TRUE(std::regex_match(
          under_way[call], so_far,
          std::regex("under way: execute_size (\\d+), file_count (\\d+) after " +
                     std::to_string(call - ended) + (call - ended == 1 ? " slice" : " slices"))))
          << under_way[call];
      EXPECT_LE(std::stoll(so_far[1]), whole);
      EXPECT_LE(std::stoll(so_far[2]), 3);
    } else {
      EXPECT_EQ(under_way[call], "");
    }
    // The first walk, and when it ended, in UTC, during the run.
    std::smatch when;
    ASSERT_TRUE(std::regex_search(
        verdicts[call], when,
        std::regex("^walk 1 ended (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ) after ")))
        << verdicts[call];
    struct tm utc {};
    ASSERT_NE(strptime(when[1].str().c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc), nullptr);
    const time_t ended_at = timegm(&utc);
    EXPECT_GE(ended_at, run_began) << verdicts[call];
    EXPECT_LE(ended_at, run_ended) << verdicts[call];
  }
}

// How many system calls of a run of the host, under strace, name `tree` or
// a descriptor open on it or below it.
size_t calls_on_tree(const std::string& tree, std::vector<std::string> args) {
  ScratchDir trace_dir;
  const std::string trace = trace_dir / "trace";
  args.insert(args.begin(), DISKWATCH_HOST_PATH);
  ProcessResult result = testing_support::run_traced({"-f", "-y", "-o", trace}, args);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::istringstream lines(read_file(trace));
  size_t calls = 0;
  for (std::string line; std::getline(lines, line);) calls += line.find(tree) != std::string::npos;
  return calls;
}

// With an interval, the calls after a walk has ended rest until the
// interval has passed since it began: they give its figures, say that they
// rested, and make no system call on the tree, whether walks are whole or
// in slices. With an interval that has always passed, every call walks
// the tree anew, and the walk number grows with each.
TEST(DiskwatchHost, IntervalRestsBetweenWalks) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir dir;
  long long whole = 0;
  ASSERT_NO_FATAL_FAILURE(make_sub_inside_and_beside(dir, whole));
  const std::string tree = std::filesystem::canonical(dir.path());
  for (std::vector<std::string> kept :
       {std::vector<std::string>{}, std::vector<std::string>{"-slice", "1"}}) {
    SCOPED_TRACE(kept.empty() ? "whole walks" : "in slices");
    std::vector<std::string> once = kept, thrice = kept;
    once.insert(once.end(), {"-interval", "3600", "-repeat", "1", tree});
    thrice.insert(thrice.end(), {"-interval", "3600", "-repeat", "3", tree});
    EXPECT_EQ(calls_on_tree(tree, thrice), calls_on_tree(tree, once));
    ProcessResult result = run_host(thrice);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(output_values(result.out)["execute_size"], whole) << result.out;
    std::string rests = result.out;
    size_t rested = 0;
    for (size_t at = 0; (at = rests.find("\nrested: ", at)) != std::string::npos; ++at) ++rested;
    EXPECT_EQ(rested, 2u) << result.out;
    EXPECT_EQ(result.out.find("walk 2 "), std::string::npos) << result.out;
  }
  ProcessResult always = run_host({"-interval", "0.000000001", "-repeat", "3", tree});
  ASSERT_EQ(always.exit_status, 0) << always.err;
  EXPECT_EQ(always.out.find("rested"), std::string::npos) << always.out;
  for (const char* walk : {"\nwalk 1 ended ", "\nwalk 2 ended ", "\nwalk 3 ended "})
    EXPECT_NE(always.out.find(walk), std::string::npos) << walk << " in\n" << always.out;
}

// Holds `path` open in a child process of the test's.
std::function<long long()> hold_open(const std::string& path) {
  return [path]() -> long long { return open(path.c_str(), O_RDONLY | O_CLOEXEC) < 0 ? -1 : 0; };
}

// With -pid (or -cgroup), the removed files that the job's processes hold
// below the directory follow the tree's figures on lines of their own, in
// every measurement of a walk in slices too, and -cost says the statx calls
// they took; the tree's figures stay the tree's. -pid takes several IDs,
// and may be given more than once.
TEST(DiskwatchHost, HeldFiguresFollowTheTreesFigures) {
  ScratchDir dir;
  const std::string tree = "execute_size " +
                           std::to_string(allocated_bytes(dir.write_file("kept", "k"))) +
                           "\nfile_count 1\n";
  const std::string removed = dir.write_file("removed", std::string(1024 * 1024, 'r'));
  const long long held_bytes = allocated_bytes(removed);
  testing_support::FileHolder holder(hold_open(removed));
  testing_support::FileHolder other(hold_open(removed));
  ASSERT_EQ(unlink(removed.c_str()), 0);
  const std::string pid = std::to_string(holder.pid());
  const std::string held =
      "held_unlinked_bytes " + std::to_string(held_bytes) + "\nheld_unlinked_files 1\n";
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-pid", pid},
        {"-pi", pid + "," + std::to_string(other.pid())},
        {"-pid", pid, "-pid", std::to_string(other.pid())}}) {
    std::vector<std::string> args = options;
    args.push_back(dir.path());
    ProcessResult result = run_host(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, tree + held) << testing::PrintToString(args);
  }

  ProcessResult costed = run_host({"-cost", "-pid", pid, dir.path()});
  EXPECT_EQ(costed.exit_status, 0) << costed.err;
  ASSERT_TRUE(costed.out.starts_with(tree + held)) << costed.out;
  std::map<std::string, double> cost = output_values(costed.out.substr(tree.size() + held.size()));
  EXPECT_EQ(cost.size(), 7u) << costed.out;
  // The holder's standard three and the removed file, at least.
  EXPECT_GE(cost["job_files_stated"], 4) << costed.out;

  // A slice long enough for any machine: each measurement walks whole.
  ProcessResult sliced = run_host({"-slice", "60", "-repeat", "2", "-pid", pid, dir.path()});
  EXPECT_EQ(sliced.exit_status, 0) << sliced.err;
  for (const char* call : {"call 1\n", "call 2\n"})
    EXPECT_NE(sliced.out.find(call + tree + held), std::string::npos) << sliced.out;
}

// A cgroup directory that does not exist is an error naming it: no
// figures, status 1.
TEST(DiskwatchHost, CgroupThatDoesNotExistFailsNamingIt) {
  ScratchDir dir;
  const std::string missing = dir / "no_such_cgroup";
  ProcessResult result = run_host({"-cgroup", missing, dir.path()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "diskwatch_host: " + missing + ": No such file or directory\n");
}

// A cgroup whose listing of the cgroups below it cannot be read (strace
// makes getdents64 on it fail) is a lower bound that names it; the
// processes it lists are read all the same. The cgroup is the root of the
// cgroup2 hierarchy: every process of the machine.
TEST(DiskwatchHost, CgroupThatCannotBeReadIsALowerBoundNamingIt) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  const std::string hierarchy = testing_support::cgroup_hierarchy("cgroup2");
  if (hierarchy.empty()) GTEST_SKIP() << "no cgroup2 hierarchy is mounted";
  ScratchDir dir;
  ProcessOptions options;
  options.time_limit_seconds = 20;
  ProcessResult result = testing_support::run_under_strace(
      {hierarchy}, "getdents64:error=EIO", {DISKWATCH_HOST_PATH, "-cgroup", hierarchy, dir.path()},
      options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("execute_size 0\nfile_count 0\n")) << result.out;
  const std::string said =
      "diskwatch_host: " + dir.path() + ": the held figures are a lower bound because ";
  EXPECT_TRUE(result.err.starts_with(said)) << result.err;
  EXPECT_TRUE(result.err.ends_with(" (first: " + hierarchy + ": Input/output error)\n"))
      << result.err;
}

// A process of the job that the host may not read makes the held figures a
// lower bound, said on standard error with how many and the first reason;
// the status stays 0. As root, the host runs as nobody, and the process it
// may not read is root's; otherwise it is process 1.
TEST(DiskwatchHost, HeldLowerBoundIsSaidOnStandardError) {
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string host = DISKWATCH_HOST_PATH;
  std::optional<testing_support::ProgramForNobody> copy;
  std::optional<testing_support::FileHolder> roots;
  ProcessOptions options;
  pid_t stranger = 1;
  if (geteuid() == 0) {
    copy.emplace(host);
    if (copy->unreachable()) GTEST_SKIP() << *copy->unreachable();
    host = copy->path();
    options.before_exec = testing_support::become_nobody;
    stranger = roots.emplace([] { return 0LL; }).pid();
  } else {
    struct stat init;
    ASSERT_EQ(stat("/proc/1", &init), 0);
    if (init.st_uid == geteuid()) GTEST_SKIP() << "process 1 is this user's own: none shuts it out";
  }
  options.time_limit_seconds = 10;
  ProcessResult result = run_process({host, "-pid", std::to_string(stranger), dir.path()}, options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out,
            "execute_size 0\nfile_count 0\nheld_unlinked_bytes 0\nheld_unlinked_files 0\n");
  EXPECT_EQ(result.err, "diskwatch_host: " + dir.path() +
                            ": the held figures are a lower bound because 1 of the job's "
                            "processes or cgroups could not be read (first: /proc/" +
                            std::to_string(stranger) + "/fd: Permission denied)\n");
}

// A budget that runs out while the job's processes are read leaves the
// held figures a lower bound, and says so beside the tree's line. Every
// read of a directory, the listing of a process's descriptors included,
// takes 300 ms (strace delays getdents64).
TEST(DiskwatchHost, SpentBudgetSaysTheHeldFiguresAreALowerBound) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir dir;
  testing_support::FileHolder holder([] { return 0LL; });
  ProcessResult result = run_with_slow_reads(
      300, {"-budget", "0.001", "-pid", std::to_string(holder.pid()), dir.path()});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "diskwatch_host: " + dir.path() +
                            ": the figures are a lower bound because the budget of 0.001 s ran out "
                            "after 0 entries\n"
                            "diskwatch_host: " +
                            dir.path() +
                            ": the held figures are a lower bound because the budget of 0.001 s "
                            "ran out before every process of the job was read\n");
}

TEST(DiskwatchHost, VersionNamesTheProgramAndTheProjectVersion) {
  for (const char* option : {"-version", "--version"}) {
    ProcessResult result = run_host({option});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, std::string("diskwatch_host (Tarvok) ") + TARVOK_VERSION + "\n");
    EXPECT_EQ(result.err, "");
  }
}

// As root, -priv reaches the walk with the state it names: the two states
// that read as the directory's owner leave out what the owner may not read,
// every other state reads it all.
TEST(DiskwatchHost, PrivilegeStateReachesTheWalk) {
  if (geteuid() != 0) GTEST_SKIP() << "reading as the directory's owner needs root";
  constexpr uid_t kNobody = 65534;
  ScratchDir job;
  std::string output = job.write_file("output", std::string(3000, 'o'));
  std::string root_only = job / "root_only";
  ASSERT_EQ(mkdir(root_only.c_str(), 0700), 0);
  std::string secret = job.write_file("root_only/secret", std::string(50000, 's'));
  ASSERT_EQ(chown(job.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(output.c_str(), kNobody, kNobody), 0);

  const long long owner_bytes = allocated_bytes(output) + allocated_bytes(root_only);
  const std::string as_owner = "execute_size " + std::to_string(owner_bytes) + "\nfile_count 2\n";
  const std::string as_root =
      "execute_size " + std::to_string(owner_bytes + allocated_bytes(secret)) + "\nfile_count 3\n";
  struct Case {
    const char* state;
    const std::string& expected;
  };
  for (const Case& c :
       {Case{"PRIV_UNKNOWN", as_root}, Case{"PRIV_ROOT", as_root}, Case{"PRIV_TARVOK", as_root},
        Case{"PRIV_TARVOK_FINAL", as_root}, Case{"PRIV_USER", as_owner},
        Case{"PRIV_USER_FINAL", as_root}, Case{"PRIV_FILE_OWNER", as_owner}}) {
    ProcessResult result = run_host({"-priv", c.state, job.path()});
    EXPECT_EQ(result.exit_status, 0) << c.state << ": " << result.err;
    EXPECT_EQ(result.out, c.expected) << c.state;
  }
}

// The manual page lists the states that -priv takes, the library's, in
// their order.
TEST(DiskwatchHostManual, PrivOptionListsEveryStateOfTheLibrary) {
  const std::string page = read_file(DISKWATCH_HOST_MANUAL_PAGE);
  const std::string opening = "The privilege state to read the tree under:\n";
  const size_t begin = page.find(opening);
  ASSERT_NE(begin, std::string::npos) << "no -priv paragraph in " << DISKWATCH_HOST_MANUAL_PAGE;
  const size_t end = page.find("\nWhen ", begin);
  const std::string list = page.substr(begin, end - begin);
  EXPECT_EQ(priv_state_names_in(list), library_priv_state_names())
      << "update the -priv paragraph of " << DISKWATCH_HOST_MANUAL_PAGE;
}

}  // namespace
