// Finding the tools that tests run, and saying which package is missing.
#include "required_tool.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace testing_support {

std::string find_tool(const std::string& tool) {
  if (tool.find('/') != std::string::npos) return access(tool.c_str(), X_OK) == 0 ? tool : "";
  const char* path = std::getenv("PATH");
  // Only an unset PATH gets the default; one set to an empty string yields no directories and so
  // no tool.
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    // An empty entry between colons, as in "/bin::/usr/bin", means the current directory.
    std::string candidate = (directory.empty() ? "." : directory) + "/" + tool;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::optional<std::string> missing_tool_reason(const std::string& tool,
                                               const std::string& package) {
  if (!find_tool(tool).empty()) return std::nullopt;
  return tool + " is not installed (Debian package " + package + ")";
}

bool every_tool_is_required() {
  const char* value = std::getenv("TARVOK_TESTS_NEED_EVERY_TOOL");
  // Only the exact value "1" counts; "true" or an empty value leaves a missing tool to skip its
  // test.
  return value != nullptr && std::string(value) == "1";
}

}  // namespace testing_support
