// A thread's effective capabilities, through capget and capset: pid 0 names
// the calling thread, to which capabilities belong.
#include "capability.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace testing_support {

namespace {

using Capabilities = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

Capabilities thread_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Zeroed, so that after a failed capget, which also fails the test, the thread reads as having
  // no capabilities.
  Capabilities capabilities{};
  EXPECT_EQ(syscall(SYS_capget, &header, capabilities.data()), 0) << std::strerror(errno);
  return capabilities;
}

// The word and bit of `capability` in the sets.
std::uint32_t& effective_word(Capabilities& capabilities, int capability) {
  // Each word covers 32 capabilities: number 38 is in word 1, at bit 38 % 32 = 6.
  return capabilities[static_cast<size_t>(capability) / 32].effective;
}
std::uint32_t bit_of(int capability) { return std::uint32_t{1} << (capability % 32); }

void set_effective(int capability, bool on) {
  // capset replaces the permitted and inheritable sets too, so the current ones are read first and
  // handed back with one effective bit changed.
  Capabilities capabilities = thread_capabilities();
  std::uint32_t& word = effective_word(capabilities, capability);
  word = on ? word | bit_of(capability) : word & ~bit_of(capability);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  EXPECT_EQ(syscall(SYS_capset, &header, capabilities.data()), 0) << std::strerror(errno);
}

}  // namespace

bool has_effective_capability(int capability) {
  Capabilities capabilities = thread_capabilities();
  return (effective_word(capabilities, capability) & bit_of(capability)) != 0;
}

WithoutCapability::WithoutCapability(int capability)
    : capability_(capability), taken_(has_effective_capability(capability)) {
  // A guard nested in another for the same capability finds it gone, and leaves restoring it to
  // the outer one.
  if (taken_) set_effective(capability_, false);
}

WithoutCapability::~WithoutCapability() {
  // Raising it again needs the bit still in the permitted set, and the same thread as the
  // constructor's, since capset acts on its caller.
  if (taken_) set_effective(capability_, true);
}

}  // namespace testing_support
