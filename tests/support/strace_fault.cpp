// Runs a program under strace with one system call made to fail.
#include "strace_fault.h"

#include <cstdlib>

#include "required_tool.h"

namespace testing_support {
namespace {

// Keeps the sanitizer settings of this process and puts detect_leaks=0 last, where it overrides an
// earlier setting: "verbosity=1" becomes "verbosity=1:detect_leaks=0". Without AddressSanitizer
// the options stay as they are.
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

ProcessResult run_traced(const std::vector<std::string>& strace_options,
                         const std::vector<std::string>& argv, const ProcessOptions& options) {
  // strace takes its first argument that is not an option as the program to run, so its own
  // options must come before argv.
  std::vector<std::string> command = {find_tool("strace"), "-qq"};
  command.insert(command.end(), strace_options.begin(), strace_options.end());
  command.insert(command.end(), argv.begin(), argv.end());
  // The caller's options are const, so the environment is changed in a copy.
  ProcessOptions traced = options;
  without_leak_check(traced);
  return run_process(command, traced);
}

ProcessResult run_under_strace(const std::vector<std::string>& paths, const std::string& injection,
                               const std::vector<std::string>& argv,
                               const ProcessOptions& options) {
  // -o: the trace goes nowhere; -f: a program that starts threads or
  // children is followed into them.
  std::vector<std::string> strace_options = {"-f", "-o", "/dev/null"};
  // Each path needs a -P of its own, and strace selects calls that match any of them. With no
  // paths nothing is filtered, and the injection counts calls on every file.
  for (const std::string& path : paths) {
    strace_options.push_back("-P");
    strace_options.push_back(path);
  }
  strace_options.push_back("-e");
  strace_options.push_back("inject=" + injection);
  return run_traced(strace_options, argv, options);
}

}  // namespace testing_support
