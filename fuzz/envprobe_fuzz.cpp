// Fuzz target for envprobe: the program's main runs in-process with
// arbitrary values of V1..V11. Its standard output must be the report that
// envprobe's tests expect for those values (expected_report.h), its exit
// status 1 exactly when that report fails, and nothing may appear on
// standard error.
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
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "expected_report.h"
#include "fuzz_support.h"

int envprobe_main();

namespace {

using envprobe_testing::kValueLength;
using fuzz_support::Capture;
using fuzz_support::escaped;

std::optional<std::string> decode(const std::string& record) {
  if (record.empty()) return std::nullopt;
  if (record[0] == '*' && record.size() >= 3) {
    int length = static_cast<int>(kValueLength) + static_cast<uint8_t>(record[2]) - 128;
    std::string value(static_cast<size_t>(length), record[1]);
    for (size_t i = 3; i + 1 < record.size(); i += 2) {
      auto from_end = static_cast<uint8_t>(record[i]);
      if (from_end <= value.size()) value[value.size() - from_end] = record[i + 1];
    }
    return value;
  }
  return record[0] == '=' ? record.substr(1) : record;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::keep_sanitizer_reports_visible();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> records = fuzz_support::split_at_nul(data, size);
  const std::vector<envprobe_testing::ContractVariable>& variables = envprobe_testing::contract();
  std::vector<std::optional<std::string>> values;
  std::map<std::string, std::string> failure_lines;
  for (size_t i = 0; i < variables.size(); ++i) {
    std::optional<std::string> value;
    if (i < records.size()) value = decode(records[i]);
    const std::string& name = variables[i].name;
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
    if (auto line = envprobe_testing::failure_line(variables[i], value))
      failure_lines[name] = *line;
    values.push_back(value);
  }
  std::string expected_report = envprobe_testing::expected_report(failure_lines);

  auto environment = [&] {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i)
      text += variables[i].name + "=" +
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
  FUZZ_CHECK(status == (failure_lines.empty() ? 0 : 1),
             "envprobe exited " + std::to_string(status) + " with " + environment());
  return 0;
}
