// A child process that holds files open or mapped for a test, as a job's
// process would, until the test ends it.
#ifndef TESTS_SUPPORT_FILE_HOLDER_H
#define TESTS_SUPPORT_FILE_HOLDER_H

#include <sys/types.h>

#include <functional>

namespace testing_support {

class FileHolder {
 public:
  // Forks a child that runs `setup`, which opens, maps or removes what the
  // child is to hold and returns a figure of its own for the test (such as
  // the bytes a file it made takes), or -1 when it could not; the child then
  // holds all it has until it is ended. Fails the calling test when the
  // child cannot be started or its setup failed.
  explicit FileHolder(const std::function<long long()>& setup);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  pid_t pid() const { return pid_; }
  // What setup returned.
  long long reported() const { return reported_; }
  // Ends the child (SIGKILL) and leaves it a zombie, its process ID still
  // taken, until reap().
  void kill_only();
  // Ends the child if it runs, and waits for it: its process ID is free.
  void reap();

 private:
  pid_t pid_ = -1;
  bool reaped_ = true;
  long long reported_ = -1;
};

}  // namespace testing_support

#endif
