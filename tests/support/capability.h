// A thread's effective capabilities, for tests that try a walk as a host
// with and without one: whether the thread has it, and taking it away for a
// while.
#ifndef TESTS_SUPPORT_CAPABILITY_H
#define TESTS_SUPPORT_CAPABILITY_H

namespace testing_support {

// Whether the calling thread has `capability` (a CAP_ number) in its
// effective set.
bool has_effective_capability(int capability);

// Takes `capability` out of the calling thread's effective set for as long
// as it lives, and puts it back after; its permitted set is left alone.
class WithoutCapability {
 public:
  explicit WithoutCapability(int capability);
  ~WithoutCapability();
  WithoutCapability(const WithoutCapability&) = delete;
  WithoutCapability& operator=(const WithoutCapability&) = delete;

 private:
  const int capability_;
  bool taken_;  // it was there, and is out now
};

}  // namespace testing_support

#endif
