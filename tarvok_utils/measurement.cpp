// The whole measurement's steps before the walk: opening the starting
// directory and choosing the identity it is read with; and how a failed
// measurement is reported.
#include "measurement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "tarvok/tarvok_debug.h"

namespace {

// `path` without trailing slashes, which would make the kernel follow a
// symbolic link in its last component; "/" stays.
std::string without_trailing_slashes(const std::string& path) {
  size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return path.substr(0, 1);
  return path.substr(0, last + 1);
}

}  // namespace

namespace tarvok_walk {

bool reads_as_owner(priv_state priv, const struct statx& start) {
  return (priv == PRIV_USER || priv == PRIV_FILE_OWNER) && geteuid() == 0 && start.stx_uid != 0;
}

void report_failure(const std::string& path, WalkOutcome failure, WalkOutcome& outcome) {
  dprintf(D_ERROR, "Directory: cannot measure directory %s: %s\n", path.c_str(),
          failure.reason.c_str());
  outcome = std::move(failure);
}

int open_start(const std::string& path, struct statx& start, WalkOutcome& failure) {
  int fd = open(without_trailing_slashes(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    failure = failed_outcome(errno);
    return -1;
  }
  if (statx(fd, "", AT_EMPTY_PATH, kStatxMask | STATX_UID | STATX_GID, &start) != 0) {
    failure = failed_outcome(errno);
  } else if (S_ISLNK(start.stx_mode)) {
    // ELOOP is what opening it with O_NOFOLLOW reports, but its text speaks
    // of a loop of links, which a link to a directory is not.
    failure = failed_outcome(ELOOP);
    failure.reason = "a symbolic link, which is not followed";
  } else if (!S_ISDIR(start.stx_mode)) {
    failure = failed_outcome(ENOTDIR);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace tarvok_walk
