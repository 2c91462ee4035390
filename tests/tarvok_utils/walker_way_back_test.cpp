// The walk's way back up a chain deeper than the levels it keeps open, when
// a system call on that way fails for one level only: opening it again
// through "..", or searching its parent for it; and a walk in slices coming
// back down to where it stood, by the levels' names, when a call fails there
// or a level was renamed. The walk runs in utils_probe under strace, with
// the calls on the start and the two levels below it selected (-P) and one
// of them made to fail, and what its caller got is compared whole; or the
// directory reads are counted.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "capability.h"
#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "strace_fault.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_traced;
using testing_support::ScratchDir;

// Deeper than the walk keeps descriptors for: the first levels below the
// start are opened again on the way back, the first of them last.
constexpr int kChainLevels = 20;

// A system call made to fail: the `nth` call of `syscall` whose line in a
// trace (strace -y, which shows a descriptor's path) holds `on`, counted
// from the fault before it when there is one.
struct Fault {
  std::string syscall;
  std::string error;  // as strace names it: EIO, ENOMEM
  std::string on;
  size_t nth;
  bool onwards;  // and every later call of `syscall` selected too
};

struct WayBackCase {
  const char* name;
  std::vector<Fault> faults;
  // The outcome line utils_probe prints, then the debug note the walk must
  // write (empty: none looked for). TOP stands for the start, LEVEL1 for the
  // level below it, LEVEL2 for the one below that.
  std::string outcome;
  std::string note;
};

void PrintTo(const WayBackCase& c, std::ostream* out) { *out << c.name; }

std::string with_paths(std::string text, const std::string& top) {
  for (auto [mark, path] : {std::pair<std::string, std::string>{"LEVEL2", top + "/s/s"},
                            {"LEVEL1", top + "/s"},
                            {"TOP", top}}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
      text.replace(at, mark.size(), path);
  }
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A chain of kChainLevels levels, walked by utils_probe under strace.
class ChainWalkUnderStrace : public testing::Test {
 protected:
  void SetUp() override {
    top_ = std::filesystem::canonical(scratch_.path());
    std::string level = top_;
    for (int depth = 1; depth <= kChainLevels; ++depth) {
      level += "/s";
      ASSERT_EQ(mkdir(level.c_str(), 0755), 0) << level << ": " << std::strerror(errno);
    }
  }

  // utils_probe's walk of the chain under strace with `options` besides
  // the selection of the calls on the start and the two levels below it.
  ProcessResult probe(std::vector<std::string> options) {
    options.insert(options.end(), every_run_.begin(), every_run_.end());
    for (const std::string& path : {top_, top_ + "/s", top_ + "/s/s"}) {
      options.push_back("-P");
      options.push_back(path);
    }
    ProcessOptions process;
    process.time_limit_seconds = 10;
    process.cwd = "/";
    if (standard_input_closed_) process.before_exec = [] { return close(STDIN_FILENO) == 0; };
    if (!environment_.empty()) process.env = testing_support::environment_with(environment_);
    return run_traced(options, {UTILS_PROBE_PATH, mode_, top_}, process);
  }

  // strace's -e inject arguments for `faults`, each placed by a trace of
  // the walk with the faults before it injected.
  std::vector<std::string> injections(const std::vector<Fault>& faults) {
    std::vector<std::string> options;
    for (const Fault& fault : faults) {
      size_t serial = serial_of(fault, options, !options.empty());
      if (serial == 0) return {};
      options.push_back("-e");
      options.push_back("inject=" + fault.syscall + ":error=" + fault.error +
                        ":when=" + std::to_string(serial) + (fault.onwards ? "+" : ""));
    }
    return options;
  }

  // Which call of its system call, among those selected, `fault` is: 0
  // when the walk makes no such call.
  size_t serial_of(const Fault& fault, const std::vector<std::string>& earlier,
                   bool after_earlier) {
    ScratchDir trace_dir;
    const std::string trace = trace_dir / "trace";
    std::vector<std::string> options = {"-y", "-o", trace, "-e", "trace=all"};
    options.insert(options.end(), earlier.begin(), earlier.end());
    ProcessResult traced = probe(options);
    EXPECT_EQ(traced.exit_status, 0) << traced.err;
    const std::string call = fault.syscall + "(";
    bool counting = !after_earlier;
    size_t serial = 0, matched = 0;
    for (const std::string& line : lines_of(testing_support::read_file(trace))) {
      const bool is_call = line.rfind(call, 0) == 0;
      if (is_call) ++serial;
      if (!counting) {
        counting = line.find("(INJECTED)") != std::string::npos;
        continue;
      }
      if (is_call && line.find(with_paths(fault.on, top_)) != std::string::npos &&
          ++matched == fault.nth)
        return serial;
    }
    ADD_FAILURE() << "the walk makes no such call: " << fault.syscall << " on " << fault.on;
    return 0;
  }

  // How many getdents64 calls utils_probe makes, under strace with
  // `options` too, on the directory `of` (empty: on any of those selected).
  size_t reads(const std::string& of, std::vector<std::string> options = {});
  // The getdents64 calls on the start and the two levels below it are as
  // many in a walk in slices as in a whole walk.
  void expect_as_many_reads_in_slices();

  ScratchDir scratch_;
  std::string top_;
  std::string mode_ = "walk";  // utils_probe's: a whole walk, or "slices"
  // utils_probe starts with standard input closed: the first directory the
  // walk opens after the start gets descriptor 0.
  bool standard_input_closed_ = false;
  // Entries added to utils_probe's environment (NAME=value).
  std::vector<std::string> environment_;
  // strace options of every run, those that place a fault included.
  std::vector<std::string> every_run_;
};

class WayBackFaultTest : public ChainWalkUnderStrace,
                         public testing::WithParamInterface<WayBackCase> {};

// A failure once on the way back leaves another way (the search of the
// parent by identity) and the figures whole; one that stays makes the rest
// of that level a lower bound, said as a level the walk cannot come back
// to, never as one that left the tree; out of memory, the walk fails. Out
// of descriptors with none to give up, it fails too, naming the open that
// was refused: the directory whose ".." it opens, or the parent it
// searches, is never the one given up (its descriptor would be gone then,
// and the walk would go on with EBADF).
TEST_P(WayBackFaultTest, FailureOnOneLevelsPathDecides) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  const WayBackCase& c = GetParam();
  ProcessResult quiet = probe({"-o", "/dev/null"});
  ASSERT_EQ(quiet.exit_status, 0) << quiet.err;
  const std::string figures = quiet.out.substr(0, quiet.out.find('\n'));
  ASSERT_NE(figures.find(" " + std::to_string(kChainLevels)), std::string::npos) << quiet.out;

  std::vector<std::string> options = injections(c.faults);
  ASSERT_FALSE(options.empty());
  options.insert(options.begin(), {"-o", "/dev/null"});
  ProcessResult result = probe(options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const bool failed = c.outcome.starts_with("failed");
  EXPECT_EQ(result.out, (failed ? std::string("figures 0 0") : figures) + "\noutcome " +
                            with_paths(c.outcome, top_) + "\n")
      << result.err;
  if (!c.note.empty()) {
    EXPECT_NE(result.err.find(with_paths(c.note, top_)), std::string::npos) << result.err;
  }
  EXPECT_EQ(result.err.find("no longer holds it"), std::string::npos) << result.err;
}

const char kComplete[] = "complete: not entered 0, without size 0, error 0, reason \"\"";
const char kRestOfOneDirectoryLeft[] =
    "lower bound: not entered 1, without size 0, error 0, reason \"\"";
// The note's whole line: where no level below is left with it, nothing
// follows the reason.
const char kCannotComeBack[] =
    "cannot come back to walk the rest of directory LEVEL1: Input/output error\n";

// A level's own statx, the first when the walk enters it, the second when
// it opens it again through "..".
Fault level_stat(const char* level, const char* error, bool onwards) {
  return {"statx", error, std::string("<") + level + ">, \"\"", 2, onwards};
}
Fault level1_stat(const char* error, bool onwards) { return level_stat("LEVEL1", error, onwards); }

INSTANTIATE_TEST_SUITE_P(
    Faults, WayBackFaultTest,
    testing::Values(
        WayBackCase{"StatThroughDotDotOnce", {level1_stat("EIO", false)}, kComplete, ""},
        WayBackCase{
            "StatEveryTime", {level1_stat("EIO", true)}, kRestOfOneDirectoryLeft, kCannotComeBack},
        WayBackCase{"StatOutOfMemory",
                    {level1_stat("ENOMEM", false)},
                    "failed: not entered 0, without size 0, error 12, reason \"cannot open "
                    "directory LEVEL2/..: Cannot allocate memory\"",
                    ""},
        WayBackCase{"RepositionOnce", {{"lseek", "EIO", "<LEVEL1>", 1, false}}, kComplete, ""},
        WayBackCase{"RepositionEveryTime",
                    {{"lseek", "EIO", "<LEVEL1>", 1, true}},
                    kRestOfOneDirectoryLeft,
                    kCannotComeBack},
        WayBackCase{"ReadOfTheParentInItsSearch",
                    {level1_stat("EIO", false), {"getdents64", "EIO", "<TOP>", 1, false}},
                    kRestOfOneDirectoryLeft,
                    kCannotComeBack},
        WayBackCase{"ReadOfTheParentOutOfMemory",
                    {level1_stat("EIO", false), {"getdents64", "ENOMEM", "<TOP>", 1, false}},
                    "failed: not entered 0, without size 0, error 12, reason \"cannot read "
                    "directory TOP: Cannot allocate memory\"",
                    ""},
        WayBackCase{"PlaceOfTheParentInItsSearch",
                    {level1_stat("EIO", false), {"lseek", "EIO", "<TOP>", 1, false}},
                    kRestOfOneDirectoryLeft,
                    kCannotComeBack},
        // The search found the level; putting the start back where it was
        // then fails: what the start holds beyond its buffer is left out.
        WayBackCase{"ReturnOfTheParentToItsPlace",
                    {level1_stat("EIO", false), {"lseek", "EIO", "<TOP>", 3, false}},
                    kRestOfOneDirectoryLeft,
                    "cannot read the rest of directory TOP: Input/output error"},
        WayBackCase{"DescriptorsShortAtDotDot",
                    {{"openat", "EMFILE", "<LEVEL2>, \"..\"", 1, false}},
                    "failed: not entered 0, without size 0, error 24, reason \"cannot open "
                    "directory LEVEL2/..: Too many open files\"",
                    ""},
        WayBackCase{
            "DescriptorsShortInTheSearchOfAParent",
            {level_stat("LEVEL2", "EIO", false), {"openat", "EMFILE", "<LEVEL1>, \"s\"", 1, false}},
            "failed: not entered 0, without size 0, error 24, reason \"cannot open "
            "directory LEVEL1/s: Too many open files\"",
            ""}),
    [](const testing::TestParamInfo<WayBackCase>& info) { return std::string(info.param.name); });

// Each level of a walk in slices that has not moved is opened again under
// its name: its parent is not read again to find it, so the start and the
// two levels below it are read as often in slices (one directory read a
// slice) as in one whole walk; with standard input closed too, when a level
// is opened again as descriptor 0.
TEST_F(ChainWalkUnderStrace, SlicesOpenLevelsThatDidNotMoveByTheirNames) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "standard input closed" : "standard input open");
    standard_input_closed_ = closed;
    expect_as_many_reads_in_slices();
  }
}

size_t ChainWalkUnderStrace::reads(const std::string& of, std::vector<std::string> options) {
  ScratchDir trace_dir;
  const std::string trace = trace_dir / "trace";
  // With the calls a test may refuse, which strace injects a fault into
  // only where it traces them.
  options.insert(options.begin(),
                 {"-y", "-o", trace, "-e", "trace=getdents64,open_by_handle_at,openat2"});
  ProcessResult traced = probe(options);
  EXPECT_EQ(traced.exit_status, 0) << traced.err;
  const std::string descriptor_of = "<" + of + ">,";
  size_t count = 0;
  for (const std::string& line : lines_of(testing_support::read_file(trace)))
    count += line.rfind("getdents64(", 0) == 0 &&
             (of.empty() || line.find(descriptor_of) != std::string::npos);
  return count;
}

void ChainWalkUnderStrace::expect_as_many_reads_in_slices() {
  mode_ = "walk";
  const size_t whole = reads("");
  EXPECT_GT(whole, 0u);
  mode_ = "slices";
  EXPECT_EQ(reads(""), whole);
}

// A level renamed in place during a walk in slices. A host that may open a
// directory by its handle comes back to the level the walk stands in that
// way, wherever it is now, and reads the start no more than a whole walk
// does. One that may not (open_by_handle_at refused) comes back by the
// path: the renamed level is found by a search of its parent, as
// descriptor 0 too (standard input closed), and opened under its new name
// from then on, so the start is read once more than in a whole walk, not
// once more in every slice. The level is renamed while the second slice
// reads it (its first read), by the probe at strace's signal.
TEST_F(ChainWalkUnderStrace, ALevelRenamedInPlaceIsSearchedForOnceAtMost) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs a signal handler at its own later point, so the probe's "
                  "rename cannot land at the chosen read";
#endif
  TARVOK_REQUIRE_TOOL("strace", "strace");
  standard_input_closed_ = true;
  const size_t whole = reads(top_);
  mode_ = "slices";
  struct Way {
    const char* name;
    std::vector<std::string> options;
    size_t more_reads_of_the_start;
  };
  for (const Way& way : {Way{"by the handle", {}, 0},
                         Way{"by the path", {"-e", "inject=open_by_handle_at:error=EPERM"}, 1}}) {
    SCOPED_TRACE(way.name);
    if (way.options.empty() && !testing_support::has_effective_capability(CAP_DAC_READ_SEARCH)) {
      std::printf("not tried by the handle: that needs CAP_DAC_READ_SEARCH (root has it)\n");
      continue;
    }
    if (std::filesystem::exists(top_ + "/r")) std::filesystem::rename(top_ + "/r", top_ + "/s");
    environment_ = {"UTILS_PROBE_MOVE_FROM=" + top_ + "/s", "UTILS_PROBE_MOVE_TO=" + top_ + "/r"};
    std::vector<std::string> options = way.options;
    // The start's first read, then the first level's.
    options.insert(options.end(), {"-e", "inject=getdents64:signal=SIGUSR1:when=2"});
    EXPECT_EQ(reads(top_, options), whole + way.more_reads_of_the_start);
    EXPECT_TRUE(std::filesystem::exists(top_ + "/r")) << "the probe renamed nothing";
  }
}

// A walk in slices going on from where the last slice left it: the start,
// open afresh, is put back at its kept place, and the level the walk stood
// in is opened again, by its handle or by its path; where neither way finds
// it (here: both refused, as for a host without CAP_DAC_READ_SEARCH on a
// kernel without openat2), each level is opened again under its name. A
// failure there is said as on the way back: what cannot be read is a lower
// bound, a want of descriptors fails the walk, and the level the next is
// opened in is never the one given up.
struct KeptPlaceCase {
  const char* name;
  std::vector<Fault> faults;
  // utils_probe's report; S_BYTES stands for the first level's
  // allocated bytes.
  std::string report;
  std::string note;  // the debug note looked for, if any
};

void PrintTo(const KeptPlaceCase& c, std::ostream* out) { *out << c.name; }

// strace's options that refuse both ways back to a kept level but one by
// one.
const std::vector<std::string> kNeitherHandleNorPath = {
    "-e", "inject=open_by_handle_at:error=EPERM", "-e", "inject=openat2:error=ENOSYS"};

class KeptPlaceFaultTest : public ChainWalkUnderStrace,
                           public testing::WithParamInterface<KeptPlaceCase> {};

TEST_P(KeptPlaceFaultTest, IsSaidAsOnTheWayBack) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  const KeptPlaceCase& c = GetParam();
  mode_ = "slices";
  every_run_ = kNeitherHandleNorPath;
  std::vector<std::string> options = injections(c.faults);
  ASSERT_FALSE(options.empty());
  options.insert(options.begin(), {"-o", "/dev/null"});
  ProcessResult result = probe(options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::string report = c.report;
  const std::string mark = "S_BYTES";
  if (size_t at = report.find(mark); at != std::string::npos)
    report.replace(at, mark.size(), std::to_string(testing_support::allocated_bytes(top_ + "/s")));
  EXPECT_EQ(result.out, with_paths(report, top_)) << result.err;
  if (!c.note.empty()) {
    EXPECT_NE(result.err.find(with_paths(c.note, top_)), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KeptPlaceFaultTest,
    testing::Values(
        // The second slice's, the first reposition of the start.
        KeptPlaceCase{"RepositionOfTheStart",
                      {{"lseek", "EIO", "<TOP>", 1, false}},
                      "calls 2\nfigures S_BYTES 1\noutcome lower bound: not entered 2, "
                      "without size 0, error 0, reason \"\"\n",
                      "cannot read the rest of directory TOP: Input/output error"},
        // The third slice's, after the second slice entered the second level.
        KeptPlaceCase{"DescriptorsShortOpeningALevelByName",
                      {{"openat", "EMFILE", "<LEVEL1>, \"s\"", 2, false}},
                      "calls 3\nfigures 0 0\noutcome failed: not entered 0, without size 0, "
                      "error 24, reason \"cannot open directory LEVEL1/s: Too many open files\"\n",
                      ""}),
    [](const testing::TestParamInfo<KeptPlaceCase>& info) { return std::string(info.param.name); });

}  // namespace
