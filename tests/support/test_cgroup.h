// Cgroups for tests that move child processes into one: where a hierarchy
// is mounted, and a cgroup (with one below it) made for a test and removed
// after it.
#ifndef TESTS_SUPPORT_TEST_CGROUP_H
#define TESTS_SUPPORT_TEST_CGROUP_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace testing_support {

// The mount point of a cgroup hierarchy of `type` ("cgroup2", or "cgroup"
// for v1, the pids controller's when it is mounted), from /proc/self/mounts;
// empty when none is mounted.
std::string cgroup_hierarchy(const std::string& type);

// A cgroup that a test makes below a hierarchy's root, with one below it,
// and removes once the processes moved into them have ended (which needs
// root).
class TestCgroup {
 public:
  explicit TestCgroup(const std::string& hierarchy);
  ~TestCgroup();
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  const std::string& path() const { return path_; }
  std::string inner() const { return path_ + "/inner"; }
  // Why the cgroups could not be made; nothing when they were.
  const std::optional<std::string>& unusable() const { return unusable_; }

 private:
  std::string path_;
  std::optional<std::string> unusable_;
};

// Moves `pid` into the cgroup directory `cgroup`; fails the calling test
// when it cannot.
void move_into(const std::string& cgroup, pid_t pid);

}  // namespace testing_support

#endif
