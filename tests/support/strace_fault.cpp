// Runs a program under strace with one system call made to fail.
#include "strace_fault.h"

#include <cstdlib>

#include "required_tool.h"

namespace testing_support {
namespace {

// LeakSanitizer stops the program's threads through ptrace at exit, which a
// traced program cannot: under AddressSanitizer the leak check is left out.
void without_leak_check(ProcessOptions& options) {
#if defined(__SANITIZE_ADDRESS__)
  const char* current = std::getenv("ASAN_OPTIONS");
  std::string asan_options =
      current != nullptr && *current != '\0' ? current + std::string(":") : "";
  asan_options += "detect_leaks=0";
  if (options.env) {
    options.env->push_back("ASAN_OPTIONS=" + asan_options);
  } else {
    options.env = environment_with({"ASAN_OPTIONS=" + asan_options});
  }
#else
  (void)options;
#endif
}

}  // namespace

ProcessResult run_under_strace(const std::vector<std::string>& paths, const std::string& injection,
                               const std::vector<std::string>& argv,
                               const ProcessOptions& options) {
  // -qq: nothing of strace's own about the processes it follows; -o: its
  // trace goes nowhere; -f: a program that starts threads or children is
  // followed into them.
  std::vector<std::string> command = {find_tool("strace"), "-f", "-qq", "-o", "/dev/null"};
  for (const std::string& path : paths) {
    command.push_back("-P");
    command.push_back(path);
  }
  command.push_back("-e");
  command.push_back("inject=" + injection);
  command.insert(command.end(), argv.begin(), argv.end());
  ProcessOptions traced = options;
  without_leak_check(traced);
  return run_process(command, traced);
}

}  // namespace testing_support
