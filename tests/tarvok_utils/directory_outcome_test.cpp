// How a walk ends, as its caller learns it: complete, a lower bound that
// says what it left out, or failed with the reason; and a walk that runs
// short of descriptors still measures the whole tree, or fails, but never
// reports less than the tree as its figures.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "tarvok/directory.h"
#include "tarvok/tarvok_debug.h"
#include "walk_harness.h"
#include "walker_oracles.h"

namespace {

using testing_support::ProcessResult;
using testing_support::run_in_child;
using testing_support::ScratchDir;
using namespace walker_testing;

// The parts of a WalkOutcome that a test compares, all at once.
struct Outcome {
  WalkStatus status;
  int error;
  size_t directories_not_entered;
  size_t entries_without_size;
  std::string reason;
  size_t directories_moved = 0;
  bool budget_spent = false;  // none of these walks has a budget
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{status " << o.status << ", error " << o.error << ", not entered "
             << o.directories_not_entered << ", without size " << o.entries_without_size
             << ", reason \"" << o.reason << "\", moved " << o.directories_moved
             << ", budget spent " << o.budget_spent << "}";
}

Outcome summary(const WalkOutcome& o) {
  return {o.status,
          o.error,
          o.directories_not_entered,
          o.entries_without_size,
          o.reason,
          o.directories_moved,
          o.budget_spent};
}

void make_directory(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

// Directories given to the reader of PRIV_USER, some of them closed to it:
// a mode-000 directory that it may not even list, and one that it may list
// but not search, so that the names inside count and their blocks cannot be
// seen. Read under PRIV_USER, by root (as that reader) or not.
TEST(DirectoryOutcome, SaysWhatTheFiguresLeaveOut) {
  TARVOK_REQUIRE_TOOL("find", "findutils");
  ScratchDir scratch;
  // A trailing '/' makes a directory; files differ in size.
  for (const std::string entry :
       {"readable/", "readable/a", "readable/sub/", "readable/sub/b", "locked/", "locked/c",
        "locked/closed/", "locked/closed/secret", "locked/closed/in/", "list_only/", "list_only/d",
        "list_only/listed/", "list_only/listed/f", "list_only/listed/sub/"}) {
    if (entry.back() == '/')
      ASSERT_NO_FATAL_FAILURE(make_directory(scratch / entry));
    else
      scratch.write_file(entry, std::string(1000 * entry.size(), 'x'));
    give_to_priv_user(scratch / entry);
  }
  ASSERT_EQ(chmod((scratch / "locked/closed").c_str(), 0), 0);
  ASSERT_EQ(chmod((scratch / "list_only/listed").c_str(), 0444), 0);

  const std::string list_only = scratch / "list_only";
  // The two names in listed are counted, without their blocks.
  Figures listed_names = find_selected(list_only, not_entering(list_only + "/listed"));
  listed_names.count += 2;
  struct Case {
    std::string start;
    Outcome outcome;
    Figures figures;
  };
  const Case cases[] = {
      {scratch / "readable", {WALK_COMPLETE, 0, 0, 0, ""}, find_selected(scratch / "readable", {})},
      {scratch / "locked",
       {WALK_LOWER_BOUND, 0, 1, 0, ""},
       find_selected(scratch / "locked", not_entering(scratch / "locked/closed"))},
      // listed/sub can be neither searched nor stat'ed: not entered and without size.
      {list_only, {WALK_LOWER_BOUND, 0, 1, 2, ""}, listed_names},
      {scratch / "missing", {WALK_FAILED, ENOENT, 0, 0, "No such file or directory"}, {0, 0}},
      {scratch / "readable/a", {WALK_FAILED, ENOTDIR, 0, 0, "Not a directory"}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    WalkOutcome outcome;
    EXPECT_EQ(measure(c.start, PRIV_USER, outcome), c.figures);
    EXPECT_EQ(summary(outcome), c.outcome);
  }
}

// Makes `levels` nested directories "d" in `top`, and beside each a file
// whose name and size differ from level to level, made before its "d" on
// one level and after it on the next: directories that list entries in the
// order they were made, or in the reverse order, or in the order of a hash
// of their names, each list the file after "d" on some levels. Returns how
// many levels do: those the walk must go on reading after it has come back
// up from below.
int make_chain_with_files(const ScratchDir& top, int levels) {
  std::string dir;  // relative to top, "" or ending in '/'
  int read_after_coming_back = 0;
  for (int level = 0; level < levels; ++level) {
    const std::string file = "f" + std::to_string(level);
    const bool file_first = level % 2 == 1;
    if (file_first) top.write_file(dir + file, std::string(1000 * (level + 1), 'f'));
    make_directory(top / (dir + "d"));
    if (!file_first) top.write_file(dir + file, std::string(1000 * (level + 1), 'f'));
    DIR* stream = opendir((top / dir).c_str());
    EXPECT_NE(stream, nullptr) << dir << ": " << std::strerror(errno);
    bool seen_d = false;
    while (const struct dirent* entry = stream != nullptr ? readdir(stream) : nullptr) {
      seen_d |= std::strcmp(entry->d_name, "d") == 0;
      if (seen_d && file == entry->d_name) ++read_after_coming_back;
    }
    if (stream != nullptr) closedir(stream);
    dir += "d/";
  }
  return read_after_coming_back;
}

// What a walk found in a child process that has exactly `free` descriptors
// to spare: it takes every other one below its limit first. With
// `standard_input_among_them`, descriptor 0 is one of those spared (standard
// input closed), the others the highest.
struct ChildWalk {
  Figures figures;
  Outcome outcome;
  std::string log;  // its standard error: the D_ERROR line of a failure
};

ChildWalk walk_with_free_descriptors(const std::string& dir, size_t free,
                                     bool standard_input_among_them) {
  ProcessResult result = run_in_child([&] {
    // Whatever an earlier test of this process set up, the log goes to
    // standard error (and a log file it had open is closed now, not later).
    dprintf_config_tool("directory_outcome_test", "D_ERROR", nullptr);
    constexpr rlim_t kLimit = 256;
    const struct rlimit limit = {kLimit, kLimit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    if (standard_input_among_them) close(STDIN_FILENO);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    if (errno != EMFILE || held.size() < free) return 3;
    if (standard_input_among_them && free > 0) {
      if (held.front() != STDIN_FILENO) return 4;
      close(held.front());
      held.erase(held.begin());
      --free;
    }
    for (size_t i = 0; i < free; ++i, held.pop_back()) close(held.back());
    WalkOutcome outcome;
    Figures figures = measure(dir, PRIV_UNKNOWN, outcome);
    // What runs at exit may need descriptors too (a sanitizer's checks do).
    for (int fd : held) close(fd);
    std::printf("%lld %zu %d %d %zu %zu\n%s", static_cast<long long>(figures.total), figures.count,
                outcome.status, outcome.error, outcome.directories_not_entered,
                outcome.entries_without_size, outcome.reason.c_str());
    return 0;
  });
  EXPECT_EQ(result.exit_status, 0) << result.err;
  ChildWalk walk{{0, 0}, {WALK_COMPLETE, 0, 0, 0, ""}, result.err};
  std::istringstream out(result.out);
  long long total = 0;
  int status = 0;
  out >> total >> walk.figures.count >> status >> walk.outcome.error >>
      walk.outcome.directories_not_entered >> walk.outcome.entries_without_size;
  out.ignore(1);
  std::getline(out, walk.outcome.reason);
  walk.figures.total = total;
  walk.outcome.status = static_cast<WalkStatus>(status);
  return walk;
}

// With as few as three descriptors to spare (the start's, the directory
// being read and the one being opened) the walk gives up those it keeps for
// the directories above and measures the whole tree; with fewer it fails
// and says why, and its figures are 0 and 0, not a part of the tree.
TEST(DirectoryOutcome, ExactWithThreeFreeDescriptorsFailedWithFewer) {
  TARVOK_REQUIRE_TOOL("du", "coreutils");
  TARVOK_REQUIRE_TOOL("find", "findutils");
  ScratchDir scratch;
  ASSERT_GT(make_chain_with_files(scratch, 30), 0)
      << "no level to go on reading after coming back: the test would prove little";
  Figures whole = du_and_find(scratch.path());
  ASSERT_EQ(whole.count, 60u);
  const std::string top = std::filesystem::canonical(scratch.path());
  const std::string no_descriptors = "Too many open files";
  struct Case {
    size_t free;
    Outcome outcome;
    Figures figures;
    // Descriptor 0 among the free ones: the first level takes it, and is
    // the one to give up when the third level is opened.
    bool standard_input_among_them = false;
  };
  for (const Case& c :
       {Case{12, {WALK_COMPLETE, 0, 0, 0, ""}, whole}, Case{3, {WALK_COMPLETE, 0, 0, 0, ""}, whole},
        Case{3, {WALK_COMPLETE, 0, 0, 0, ""}, whole, true},
        Case{
            2,
            {WALK_FAILED, EMFILE, 0, 0, "cannot open directory " + top + "/d/d: " + no_descriptors},
            {0, 0}},
        Case{1, {WALK_FAILED, EMFILE, 0, 0, no_descriptors}, {0, 0}},
        Case{0, {WALK_FAILED, EMFILE, 0, 0, no_descriptors}, {0, 0}}}) {
    SCOPED_TRACE(std::to_string(c.free) + (c.standard_input_among_them ? ", 0 among them" : ""));
    ChildWalk walk =
        walk_with_free_descriptors(scratch.path(), c.free, c.standard_input_among_them);
    EXPECT_EQ(walk.figures, c.figures);
    EXPECT_EQ(walk.outcome, c.outcome);
    if (c.outcome.status == WALK_FAILED)
      EXPECT_NE(walk.log.find("Directory: cannot measure directory " + scratch.path() + ": " +
                              c.outcome.reason + "\n"),
                std::string::npos)
          << walk.log;
    else
      EXPECT_EQ(walk.log, "");
  }
}

}  // namespace
