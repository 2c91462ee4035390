// The walk when the system fails it part way: a directory whose reading
// breaks off, an open refused for want of memory or descriptors, an entry
// gone before it is stat'ed, memory that runs out. The walk runs in
// utils_probe, under strace with one system call made to fail, and what its
// caller got is compared whole: the figures and the outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "strace_fault.h"

namespace {

using testing_support::allocated_bytes;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_process;
using testing_support::run_under_strace;
using testing_support::ScratchDir;

// What utils_probe prints for a walk that returned: its figures and outcome.
std::string walk_report(long long total, size_t count, const std::string& outcome) {
  return "figures " + std::to_string(total) + " " + std::to_string(count) + "\noutcome " + outcome +
         "\n";
}

std::string complete() { return "complete: not entered 0, without size 0, error 0, reason \"\""; }

std::string lower_bound(size_t not_entered, size_t without_size) {
  return "lower bound: not entered " + std::to_string(not_entered) + ", without size " +
         std::to_string(without_size) + ", error 0, reason \"\"";
}

std::string failed(int error, const std::string& reason) {
  return "failed: not entered 0, without size 0, error " + std::to_string(error) + ", reason \"" +
         reason + "\"";
}

// The scratch directory as the kernel names it, without symbolic links: as
// strace selects descriptors by path, and as the walk names directories.
std::string real_path(const ScratchDir& scratch) {
  return std::filesystem::canonical(scratch.path());
}

void make_dir(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
}

// utils_probe walk `dir`, with the calls that access `selected` failing as
// `injection` says.
ProcessResult walk_under_strace(const std::string& dir, const std::string& selected,
                                const std::string& injection) {
  ProcessOptions options;
  options.time_limit_seconds = 10;
  // strace resolves a selected path given by a bare name in its working
  // directory, and says so when it is found: here it is not.
  options.cwd = "/";
  return run_under_strace({selected}, injection, {UTILS_PROBE_PATH, "walk", dir}, options);
}

// The entries of `dir` in the order that reading it gives them.
std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  return names;
}

// A directory whose reading fails is a lower bound, whether it fails at its
// first read or after its first part; one that is removed while it is read
// (the kernel then reports ENOENT) holds nothing the figures leave out. The
// directory read next in its place, a sibling listed after it, is read
// whole and leaves nothing out.
TEST(WalkerFaults, DirectoryWhoseReadingFailsIsALowerBound) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir scratch;
  const std::string top = real_path(scratch);
  ASSERT_NO_FATAL_FAILURE(make_dir(top + "/x"));
  ASSERT_NO_FATAL_FAILURE(make_dir(top + "/y"));
  const std::vector<std::string> order = listing_order(top);
  ASSERT_EQ(order.size(), 2u);
  const std::string d = order[0], sibling = order[1];
  std::string f1 = scratch.write_file(d + "/f1", std::string(5000, '1'));
  std::string f2 = scratch.write_file(d + "/f2", std::string(9000, '2'));
  std::string f3 = scratch.write_file(sibling + "/f3", std::string(4000, '3'));
  std::string g = scratch.write_file("g", std::string(3000, 'g'));
  const long long d_alone = allocated_bytes(top + "/" + d) + allocated_bytes(g) +
                            allocated_bytes(top + "/" + sibling) + allocated_bytes(f3);
  const long long whole = d_alone + allocated_bytes(f1) + allocated_bytes(f2);
  // The debug note that names the directory and the reason.
  const std::string note =
      "cannot read the rest of directory " + top + "/" + d + ": Input/output error";
  struct Case {
    const char* injection;  // on reading d
    std::string report;
    bool noted;
  };
  for (const Case& c :
       {Case{"getdents64:error=EIO:when=1", walk_report(d_alone, 4, lower_bound(1, 0)), true},
        Case{"getdents64:error=EIO:when=2", walk_report(whole, 6, lower_bound(1, 0)), true},
        Case{"getdents64:error=ENOENT:when=2", walk_report(whole, 6, complete()), false}}) {
    SCOPED_TRACE(c.injection);
    ProcessResult result = walk_under_strace(top, top + "/" + d, c.injection);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, c.report);
    EXPECT_EQ(result.err.find(note) != std::string::npos, c.noted) << result.err;
  }
}

// Out of kernel memory, an open fails the walk: leaving the directory out
// would make a smaller figure of the same tree. Out of descriptors, for the
// process (EMFILE) or the whole system (ENFILE) alike, the walk gives up
// the descriptor it keeps for a directory above and measures the whole
// tree; with none to give up (reading a, only the start is above) it fails.
TEST(WalkerFaults, OpenShortOfMemoryFailsShortOfDescriptorsIsRecoveredFrom) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir scratch;
  const std::string top = real_path(scratch);
  std::vector<std::string> entries;
  for (const char* dir : {"/a", "/a/b", "/a/b/c"}) {
    entries.push_back(top + dir);
    ASSERT_NO_FATAL_FAILURE(make_dir(entries.back()));
  }
  entries.push_back(scratch.write_file("a/b/c/f", std::string(7000, 'f')));
  long long total = 0;
  for (const std::string& entry : entries) total += allocated_bytes(entry);
  const std::string whole = walk_report(total, entries.size(), complete());
  struct Case {
    std::string opening;  // the directory whose open fails
    const char* error;
    std::string report;
  };
  for (const Case& c :
       {Case{"a/b/c", "ENOMEM",
             walk_report(0, 0,
                         failed(ENOMEM, "cannot open directory " + top +
                                            "/a/b/c: Cannot allocate memory"))},
        Case{"a/b/c", "ENFILE", whole}, Case{"a/b/c", "EMFILE", whole},
        Case{"a/b", "ENFILE",
             walk_report(0, 0,
                         failed(ENFILE, "cannot open directory " + top +
                                            "/a/b: Too many open files in system"))}}) {
    SCOPED_TRACE(c.opening + std::string(" fails with ") + c.error);
    // The first open below the directory that holds it.
    const std::string parent = top + "/" + c.opening.substr(0, c.opening.rfind('/'));
    ProcessResult result =
        walk_under_strace(top, parent, std::string("openat:error=") + c.error + ":when=1");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, c.report);
  }
}

// A directory opened whose own statx fails is counted without size and
// not entered, and the descriptor the walk opened to ask it is closed.
TEST(WalkerFaults, DirectoryWhoseStatFailsIsCountedNotEntered) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir scratch;
  const std::string top = real_path(scratch);
  ASSERT_NO_FATAL_FAILURE(make_dir(top + "/d"));
  scratch.write_file("d/inside", std::string(5000, 'i'));
  std::string g = scratch.write_file("g", std::string(3000, 'g'));
  // The first call on d's own descriptor is the walk's statx of it.
  ProcessResult result = walk_under_strace(top, top + "/d", "statx:error=EIO:when=1");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, walk_report(allocated_bytes(g), 2, lower_bound(1, 1)));
}

// A file removed after its directory was read and before the walk stats it
// is no longer in the tree: it is neither counted nor makes the figures a
// lower bound.
TEST(WalkerFaults, FileGoneBeforeItsStatIsLeftOut) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir scratch;
  std::string kept = scratch.write_file("kept", std::string(6000, 'k'));
  scratch.write_file("vanishing", std::string(9000, 'v'));
  ProcessResult result =
      walk_under_strace(real_path(scratch), "vanishing", "statx:error=ENOENT:when=1");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, walk_report(allocated_bytes(kept), 1, complete()));
}

// A walk that ends by std::bad_alloc (its read buffers are refused) does
// not leave the thread's last outcome reading complete.
TEST(WalkerFaults, WalkThatRanOutOfMemoryIsNotTheLastCompleteOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' run-time library must be loaded first, before a preloaded "
                  "allocator, and has an allocator of its own";
#endif
  ScratchDir scratch;
  scratch.write_file("file", "x");
  ProcessOptions options;
  options.env =
      testing_support::environment_with({std::string("LD_PRELOAD=") + REFUSING_ALLOCATOR_PATH}, {});
  ProcessResult result = run_process({UTILS_PROBE_PATH, "walk", scratch.path()}, options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out,
            "threw std::bad_alloc\nlast outcome " + failed(0, "the walk did not finish") + "\n");
}

}  // namespace
