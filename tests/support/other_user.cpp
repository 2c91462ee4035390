// Running a program as nobody from tests that run as root.
#include "other_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "process.h"

namespace testing_support {

bool become_nobody() {
  return setgroups(0, nullptr) == 0 && setresgid(kNogroup, kNogroup, kNogroup) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

ProgramForNobody::ProgramForNobody(const std::string& program)
    : path_(folder_ / std::filesystem::path(program).filename().string()) {
  std::error_code error;
  std::filesystem::copy_file(program, path_, error);
  if (error || chmod(path_.c_str(), 0755) != 0 || chmod(folder_.path().c_str(), 0755) != 0) {
    unreachable_ = "cannot make a copy of " + program + " for nobody at " + path_ + ": " +
                   (error ? error.message() : std::strerror(errno));
    return;
  }
  // The child's status is errno of a check that failed (1 to 255), or 0.
  ProcessResult reach = run_in_child([this] {
    if (!become_nobody() || access(path_.c_str(), X_OK) != 0) return errno;
    return 0;
  });
  if (reach.exit_status != 0)
    unreachable_ =
        "nobody cannot run " + path_ + ": " +
        (reach.exit_status > 0 ? std::strerror(reach.exit_status) : "the check never ran");
}

}  // namespace testing_support
