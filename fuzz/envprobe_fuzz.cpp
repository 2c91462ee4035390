// Fuzz target for envprobe: the program's main runs in-process with
// arbitrary values of V1..V11, and its standard output and exit status must
// be exactly what a reference model of the check gives; nothing may appear
// on standard error.
//
// Input: up to eleven NUL-separated records, one per variable from V1 on;
// variables without a record are absent. A record is
//   empty                   the variable is absent;
//   '*' C D [P B]...        C repeated 1000 + D - 128 times, then for each
//                           pair the P-th byte from the end (1 is the last)
//                           set to B; pairs that fall outside are skipped;
//   anything else           the value itself, a leading '=' dropped (so "="
//                           is the empty value).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"

int envprobe_main();

namespace {

using fuzz_support::Capture;
using fuzz_support::escaped;

constexpr int kVariables = 11;
constexpr size_t kRequiredLength = 1000;

std::string variable_name(int index) { return "V" + std::to_string(index + 1); }
char expected_character(int index) { return "123456789AB"[index]; }

std::optional<std::string> decode(const std::string& record) {
  if (record.empty()) return std::nullopt;
  if (record[0] == '*' && record.size() >= 3) {
    int length = static_cast<int>(kRequiredLength) + static_cast<uint8_t>(record[2]) - 128;
    std::string value(static_cast<size_t>(length), record[1]);
    for (size_t i = 3; i + 1 < record.size(); i += 2) {
      auto from_end = static_cast<uint8_t>(record[i]);
      if (from_end <= value.size()) value[value.size() - from_end] = record[i + 1];
    }
    return value;
  }
  return record[0] == '=' ? record.substr(1) : record;
}

// The report for one variable, and whether it failed.
std::string model_verdict(const std::string& name, char expected,
                          const std::optional<std::string>& value, bool& failed) {
  failed = true;
  if (!value) return "Failed: " + name + " doesn't exist.\n";
  if (value->size() != kRequiredLength)
    return "Failed: " + name + " is corrupt (bad length). hi Should be 1000 but " +
           std::to_string(value->size()) + ", " + *value + "\n";
  if (value->find_first_not_of(expected) != std::string::npos)
    return "Failed: " + name + " is corrupt.\n";
  failed = false;
  return "Passed: " + name + " is okay.\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::keep_sanitizer_reports_visible();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> records = fuzz_support::split_at_nul(data, size);
  std::string expected_report;
  std::vector<std::optional<std::string>> values;
  bool any_failed = false;
  for (int i = 0; i < kVariables; ++i) {
    std::optional<std::string> value;
    if (static_cast<size_t>(i) < records.size()) value = decode(records[i]);
    std::string name = variable_name(i);
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
    bool failed;
    expected_report += model_verdict(name, expected_character(i), value, failed);
    any_failed |= failed;
    values.push_back(value);
  }
  expected_report += any_failed ? "FAILURE\n" : "SUCCESS\n";

  auto environment = [&] {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i)
      text += variable_name(static_cast<int>(i)) + "=" +
              (values[i] ? "\"" + escaped(*values[i]) + "\"" : "(absent)") + " ";
    return text;
  };
  Capture out(STDOUT_FILENO), err(STDERR_FILENO);
  int status = envprobe_main();
  std::string report = out.take(), error_output = err.take();

  FUZZ_CHECK(error_output.empty(), "envprobe wrote \"" + escaped(error_output) +
                                       "\" to standard error with " + environment());
  FUZZ_CHECK(report == expected_report, "envprobe reported \"" + escaped(report) + "\", not \"" +
                                            escaped(expected_report) + "\", with " + environment());
  FUZZ_CHECK(status == (any_failed ? 1 : 0),
             "envprobe exited " + std::to_string(status) + " with " + environment());
  return 0;
}
