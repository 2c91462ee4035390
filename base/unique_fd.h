// The one owner of a descriptor, which closes it when it goes out of scope:
// for the utility library and the programs alike, installed nowhere.
#ifndef BASE_UNIQUE_FD_H
#define BASE_UNIQUE_FD_H

#include <unistd.h>

#include <utility>

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor held, if any, and owns `fd` (-1: none) instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor over to the caller, who closes it from then on.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now and says whether the kernel closed it without
  // an error: for a file written to, whose close may be the first to report
  // a full disk or a failure of a remote file system. errno tells why not.
  bool close_checked() {
    int fd = std::exchange(fd_, -1);
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;  // owned descriptor, or -1
};

#endif
