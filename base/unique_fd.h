// A descriptor closed when it goes out of scope: the library's own, not
// installed.
#ifndef TARVOK_UTILS_UNIQUE_FD_H
#define TARVOK_UTILS_UNIQUE_FD_H

#include <unistd.h>

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;  // owned descriptor, or -1
};

#endif
