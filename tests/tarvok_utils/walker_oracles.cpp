// What the walker tests compare with: du, find and /proc; and walks in a
// child process.
#include "walker_oracles.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"

namespace walker_testing {
namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_in_child;
using testing_support::run_process;

// The tool as PATH finds it, which the calling test has asked for with
// TARVOK_REQUIRE_TOOL; a test that did not fails on the empty name.
std::string tool(const char* name) {
  std::string path = testing_support::find_tool(name);
  EXPECT_FALSE(path.empty()) << name << " is not in PATH";
  return path;
}

// The lines of a tool's standard output; fails the test when its exit
// status is not among `accepted`.
std::vector<std::string> output_lines(const std::vector<std::string>& argv,
                                      const std::vector<int>& accepted = {0}) {
  ProcessResult result = run_process(argv);
  EXPECT_NE(std::find(accepted.begin(), accepted.end(), result.exit_status), accepted.end())
      << argv[0] << " exited with " << result.exit_status << ": " << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Adds up lines of find -printf '%b\n'.
Figures blocks_figures(const std::vector<std::string>& lines) {
  Figures figures{0, 0};
  for (const std::string& blocks : lines) {
    figures.total += std::stoll(blocks) * testing_support::kStatBlockBytes;
    ++figures.count;
  }
  return figures;
}

std::string status_line(const char* file, const std::string& key) {
  std::ifstream status(file);
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return line;
  return "";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Figures& f) {
  return out << "{total " << f.total << ", count " << f.count << "}";
}

std::string figures_text(const Figures& figures) {
  std::ostringstream text;
  text << figures;
  return text.str();
}

Figures measure(const std::string& dir, priv_state priv, bool skip_multilink) {
  size_t count = 12345;  // must be overwritten
  Directory directory(dir.c_str(), priv);
  filesize_t total = directory.GetDirectorySize(&count, skip_multilink);
  return {total, count};
}

Figures measure(const std::string& dir, priv_state priv, WalkOutcome& outcome) {
  size_t count = 12345;  // must be overwritten
  Directory directory(dir.c_str(), priv);
  filesize_t total = directory.GetDirectorySize(&count, false, &outcome);
  return {total, count};
}

Figures du_and_find(const std::string& dir) {
  std::vector<std::string> du = output_lines({tool("du"), "-s", "-B1", dir});
  filesize_t du_total = du.empty() ? -1 : std::stoll(du[0]);
  size_t count = output_lines({tool("find"), dir, "-mindepth", "1", "-printf", ".\n"}).size();
  return {du_total - testing_support::allocated_bytes(dir), count};
}

Figures find_selected(const std::string& dir, const std::vector<std::string>& predicates) {
  std::vector<std::string> argv = {tool("find"), dir, "-mindepth", "1"};
  argv.insert(argv.end(), predicates.begin(), predicates.end());
  argv.insert(argv.end(), {"-printf", "%b\n"});
  return blocks_figures(output_lines(argv));
}

Figures find_as(uid_t uid, gid_t gid, const std::string& dir) {
  // find exits with 1 when it met something it could not read.
  return blocks_figures(output_lines(
      {tool("setpriv"), "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
       "--clear-groups", tool("find"), dir, "-mindepth", "1", "-printf", "%b\n"},
      {0, 1}));
}

std::vector<std::string> not_below(const std::string& subdir) {
  return {"-not", "-path", subdir + "/*"};
}

std::vector<std::string> not_entering(const std::string& subdir) {
  return {"(", "-path", subdir, "-prune", "-o", "-true", ")"};
}

bool running_as_root() { return geteuid() == 0; }

ProcessResult walk_in_child(const std::function<Figures(std::string& failure)>& walk,
                            unsigned time_limit_seconds, unsigned long max_open_files) {
  ProcessOptions options;
  options.time_limit_seconds = time_limit_seconds;
  options.max_open_files = max_open_files;
  return run_in_child(
      [&] {
        std::string failure;
        Figures figures = walk(failure);
        if (!failure.empty()) {
          std::fprintf(stderr, "%s\n", failure.c_str());
          return 1;
        }
        std::printf("%s", figures_text(figures).c_str());
        return 0;
      },
      options);
}

void expect_walk_gave(const ProcessResult& result, const Figures& expected) {
  EXPECT_EQ(result.term_signal, 0) << "the walk blocked or did not end";
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, figures_text(expected));
}

bool enter_private_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
    return false;
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "making the mounts private: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

void give_to_priv_user(const std::string& path) {
  if (!running_as_root()) return;
  EXPECT_EQ(lchown(path.c_str(), kStranger, kStrangerGroup), 0)
      << path << ": " << std::strerror(errno);
}

std::string thread_status(const std::string& key) {
  return status_line("/proc/thread-self/status", key);
}

std::string process_status(const std::string& key) { return status_line("/proc/self/status", key); }

}  // namespace walker_testing
