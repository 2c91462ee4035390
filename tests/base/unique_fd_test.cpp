// UniqueFd's checked close: it gives the descriptor up whatever the close
// says, so that nothing closes the number again once another file has it.
#include "unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ACheckedCloseClosesAndGivesTheDescriptorUp) {
  int number = -1;
  int reused = -1;
  {
    UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    number = fd.get();
    EXPECT_TRUE(fd.close_checked());
    EXPECT_EQ(fd.get(), -1);
    EXPECT_FALSE(is_open(number));
    // The number goes to the next file opened; the owner must leave it be.
    reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, number);
  }
  EXPECT_TRUE(is_open(reused)) << "closed again when its former owner went";
  close(reused);
}

// Descriptor 0 is a descriptor like any other: a program whose standard
// input was closed gets it for the first file it opens.
TEST(UniqueFd, ACheckedCloseClosesDescriptorZeroToo) {
  int saved_input = fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_input, 0) << std::strerror(errno);
  ASSERT_EQ(close(0), 0);
  UniqueFd fd(open("/dev/null", O_RDONLY));
  bool closed = fd.get() == 0 && fd.close_checked() && !is_open(0);
  ASSERT_EQ(dup2(saved_input, 0), 0) << std::strerror(errno);
  close(saved_input);
  EXPECT_TRUE(closed) << "descriptor 0 was not closed";
}

// A close that fails is reported with its reason, and the descriptor is
// given up all the same: Linux frees the number even when close reports an
// error, so closing it again could only close another file's.
TEST(UniqueFd, ACloseThatFailsIsReportedAndTheDescriptorGivenUp) {
  UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  ASSERT_EQ(close(fd.get()), 0);  // closed behind its owner's back: its close fails
  errno = 0;
  EXPECT_FALSE(fd.close_checked());
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(fd.get(), -1);
  EXPECT_TRUE(fd.close_checked()) << "nothing left to close";
}

}  // namespace
