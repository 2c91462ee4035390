// What the walker tests compare with: du, find and /proc.
#include "walker_oracles.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"

namespace walker_testing {
namespace {

using testing_support::ProcessResult;
using testing_support::run_process;

// The tool as PATH finds it, which the calling test has asked for with
// TARVOK_REQUIRE_TOOL; a test that did not fails on the empty name.
std::string tool(const char* name) {
  std::string path = testing_support::find_tool(name);
  // A fatal assertion cannot stand in a function that returns a value, so the failure is recorded
  // and the empty name still goes back.
  EXPECT_FALSE(path.empty()) << name << " is not in PATH";
  return path;
}

// The lines of a tool's standard output; fails the test when its exit
// status is not among `accepted`.
std::vector<std::string> output_lines(const std::vector<std::string>& argv,
                                      const std::vector<int>& accepted = {0}) {
  ProcessResult result = run_process(argv);
  // Not fatal either: whatever the tool printed is still split and returned, so callers must cope
  // with an empty list.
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
    // %b counts blocks, not bytes. An entry without blocks still counts: the lines "8" and "0"
    // give 8 * kStatBlockBytes and a count of 2.
    figures.total += std::stoll(blocks) * testing_support::kStatBlockBytes;
    ++figures.count;
  }
  return figures;
}

// Returns the whole line, key included, or "" when the file cannot be opened or has no such key.
// The colon makes the match exact: "Cap" does not find "CapEff:".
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

std::string incompressible_bytes(size_t size) {
  std::minstd_rand random(36);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

Figures du_and_find(const std::string& dir) {
  std::vector<std::string> du = output_lines({tool("du"), "-s", "-B1", dir});
  filesize_t du_total = du.empty() ? -1 : std::stoll(du[0]);
  // One dot per entry instead of its name: a newline in a name would add a line to the count.
  size_t count = output_lines({tool("find"), dir, "-mindepth", "1", "-printf", ".\n"}).size();
  // du includes `dir` itself, which -mindepth 1 keeps out of the count: 12288 from du with 4096
  // for `dir` gives 8192.
  return {du_total - testing_support::allocated_bytes(dir), count};
}

Figures find_selected(const std::string& dir, const std::vector<std::string>& predicates) {
  std::vector<std::string> argv = {tool("find"), dir, "-mindepth", "1"};
  // The predicates must come before -printf, which then runs only for the entries they accept.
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
  // The * of -path matches slashes too: for /t/a this drops /t/a/b/c but keeps /t/a and /t/ab.
  // `subdir` is itself read as a pattern.
  return {"-not", "-path", subdir + "/*"};
}

std::vector<std::string> not_entering(const std::string& subdir) {
  // -prune is true, so `subdir` itself is still printed, and -true lets the other entries through.
  // Without the parentheses, -o would tie the -printf that follows to its right side alone, and
  // `subdir` would be missing.
  return {"(", "-path", subdir, "-prune", "-o", "-true", ")"};
}

std::string thread_status(const std::string& key) {
  // Linux keeps ids and capabilities per thread, so /proc/self, which shows the main thread's,
  // could differ from the caller's.
  return status_line("/proc/thread-self/status", key);
}

std::string process_status(const std::string& key) { return status_line("/proc/self/status", key); }

// The descriptors open in this process, in increasing order.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* stream = opendir("/proc/self/fd");
  if (stream == nullptr) return fds;
  while (const struct dirent* entry = readdir(stream)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::stoi(entry->d_name);
    // The listing shows the stream's own descriptor too, which is gone after closedir.
    if (fd != dirfd(stream)) fds.push_back(fd);
  }
  closedir(stream);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::vector<std::pair<int, std::string>> descriptors_on(const std::string& tree) {
  std::vector<std::pair<int, std::string>> held;
  for (int fd : open_descriptors()) {
    char target[PATH_MAX];
    ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (length < 0) continue;
    std::string path(target, static_cast<size_t>(length));
    // The added slash keeps siblings out: /t/ab is not below /t/a.
    if (path == tree || path.starts_with(tree + "/")) held.emplace_back(fd, path);
  }
  return held;
}

}  // namespace walker_testing
