// Cgroups for tests: finding a hierarchy, making and removing a cgroup.
#include "test_cgroup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testing_support {

std::string cgroup_hierarchy(const std::string& type) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  std::string found;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, point, fs_type, options;
    fields >> source >> point >> fs_type >> options;
    if (fs_type != type) continue;
    // The added comma lets ",pids," match at the end too: "rw,pids" becomes "rw,pids,". A v1 mount
    // without pids is only remembered, the first one winning, in case no pids mount follows.
    if (type == "cgroup2" || (options + ",").find(",pids,") != std::string::npos) return point;
    if (found.empty()) found = point;
  }
  return found;
}

// The process id keeps test programs running at the same time apart; a second object in one
// process would find the directory taken.
TestCgroup::TestCgroup(const std::string& hierarchy)
    : path_(hierarchy + "/tarvok_test_" + std::to_string(getpid())) {
  if (mkdir(path_.c_str(), 0755) != 0) {
    unusable_ = path_ + ": " + std::strerror(errno);
    return;
  }
  if (mkdir(inner().c_str(), 0755) != 0) unusable_ = inner() + ": " + std::strerror(errno);
}

TestCgroup::~TestCgroup() {
  // The inner cgroup goes first, because a cgroup that still has a child cannot be removed.
  rmdir(inner().c_str());
  rmdir(path_.c_str());
}

void move_into(const std::string& cgroup, pid_t pid) {
  std::ofstream procs(cgroup + "/cgroup.procs");
  // std::endl flushes, so the kernel's refusal shows in good() just below.
  procs << pid << std::endl;
  if (!procs.good()) ADD_FAILURE() << "cannot move " << pid << " into " << cgroup;
}

}  // namespace testing_support
