// Tests that run a tool the build itself does not need (strace, setpriv,
// du, ...) skip when the machine lacks it, naming the tool and the Debian
// package that brings it; with TARVOK_TESTS_NEED_EVERY_TOOL set to 1 (as CI
// sets it) a missing tool fails the test instead.
#ifndef TESTS_SUPPORT_REQUIRED_TOOL_H
#define TESTS_SUPPORT_REQUIRED_TOOL_H

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace testing_support {

// The executable path of `tool`: itself when it holds a slash, else the first
// executable of that name in PATH; empty when there is none.
std::string find_tool(const std::string& tool);

// Why a test cannot run without `tool` from the Debian package `package`, or
// nothing when the tool is here.
std::optional<std::string> missing_tool_reason(const std::string& tool, const std::string& package);

// Whether the run asks that every tool be present (TARVOK_TESTS_NEED_EVERY_TOOL=1).
bool every_tool_is_required();

}  // namespace testing_support

// Skips the calling test (or fails it, when every tool is required) unless
// `tool` is on this machine. Use at the top of a test body or fixture's SetUp.
#define TARVOK_REQUIRE_TOOL(tool, package)                                             \
  do {                                                                                 \
    if (auto tarvok_missing = ::testing_support::missing_tool_reason(tool, package)) { \
      if (::testing_support::every_tool_is_required()) FAIL() << *tarvok_missing;      \
      GTEST_SKIP() << *tarvok_missing;                                                 \
    }                                                                                  \
  } while (0)

#endif
