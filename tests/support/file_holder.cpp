// A child process that holds files for a test until the test ends it.
#include "file_holder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace testing_support {

FileHolder::FileHolder(const std::function<long long()>& setup) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  UniqueFd reader(ready[0]);
  UniqueFd writer(ready[1]);
  pid_ = fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    reader.reset();
    long long figure = setup();
    if (figure < 0 || write(writer.get(), &figure, sizeof figure) != sizeof figure) _exit(1);
    writer.reset();
    for (;;) pause();
  }
  reaped_ = false;
  writer.reset();
  // The child's figure, or nothing when its setup failed and it exited.
  if (read(reader.get(), &reported_, sizeof reported_) != sizeof reported_) {
    ADD_FAILURE() << "the holding child's setup failed";
    reported_ = -1;
  }
}

FileHolder::~FileHolder() { reap(); }

void FileHolder::kill_only() {
  if (reaped_) return;
  kill(pid_, SIGKILL);
  // Waits until it has exited, its files closed, without reaping it.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void FileHolder::reap() {
  if (reaped_) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace testing_support
