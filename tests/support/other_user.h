// Running a program as an ordinary user (nobody) from tests that run as
// root: that user must be able to reach the program, which a build tree
// under a folder only its owner may enter (such as root's home) keeps from it.
#ifndef TESTS_SUPPORT_OTHER_USER_H
#define TESTS_SUPPORT_OTHER_USER_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "scratch_dir.h"

namespace testing_support {

// The ordinary user and group that a run becomes.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// In a child about to start a program: becomes kNobody and kNogroup, with
// no supplementary groups. False, with errno set, when it cannot.
bool become_nobody();

// A copy of a program, under the same name, in a scratch folder of its own
// that kNobody may enter, for kNobody to run wherever the build tree is.
class ProgramForNobody {
 public:
  explicit ProgramForNobody(const std::string& program);

  const std::string& path() const { return path_; }
  // Why kNobody cannot run the copy (the scratch folders' parents are
  // closed to it, or the copy could not be made); nothing when it can.
  const std::optional<std::string>& unreachable() const { return unreachable_; }

 private:
  ScratchDir folder_;
  std::string path_;
  std::optional<std::string> unreachable_;
};

}  // namespace testing_support

#endif
