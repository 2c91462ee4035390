// Walks run apart from the test process: in a child, in a mount namespace
// of its own, on a tree given to another user.
#include "walk_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace walker_testing {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::run_in_child;

bool running_as_root() { return geteuid() == 0; }

// Only text and the exit status come back from the child: what `walk` changes in captured
// variables stays there.
ProcessResult walk_in_child(const std::function<Figures(std::string& failure)>& walk,
                            unsigned time_limit_seconds, unsigned long max_open_files) {
  ProcessOptions options;
  options.time_limit_seconds = time_limit_seconds;
  options.max_open_files = max_open_files;
  return run_in_child(
      [&] {
        std::string failure;
        Figures figures = walk(failure);
        // A failure prints no figures, so standard output stays empty and a partial measurement
        // cannot pass for a result.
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
  // The new namespace starts with copies of the mounts, and shared ones would still pass new
  // mounts back to the host. Propagation is set mount by mount, hence MS_REC from the root down.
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

// Each step names one component relative to the open parent, so PATH_MAX never limits the depth.
// Depth 2 with name "s" and leaf "x" gives top/s/s/x; depth 0 puts the leaf straight into `top`.
void make_deep_chain(const std::string& top, int depth, const std::string& name,
                     const std::string& leaf) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << top << ": " << std::strerror(errno);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0)
        << "level " << level << ": " << std::strerror(errno);
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    // Closed before the check, so a failed openat leaves nothing open and a long chain does not
    // use up descriptors.
    close(fd);
    ASSERT_GE(child, 0);
    fd = child;
  }
  if (!leaf.empty()) ASSERT_EQ(mkdirat(fd, leaf.c_str(), 0755), 0) << std::strerror(errno);
  close(fd);
}

}  // namespace walker_testing
