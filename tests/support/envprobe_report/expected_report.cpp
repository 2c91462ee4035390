// The environment contract of envprobe and the report it must print.
#include "expected_report.h"

namespace envprobe_testing {

const std::vector<ContractVariable>& contract() {
  // Built once, on the first call; later calls return a reference to the same vector.
  static const std::vector<ContractVariable> variables = {
      {"V1", '1'}, {"V2", '2'}, {"V3", '3'}, {"V4", '4'},  {"V5", '5'},  {"V6", '6'},
      {"V7", '7'}, {"V8", '8'}, {"V9", '9'}, {"V10", 'A'}, {"V11", 'B'},
  };
  return variables;
}

std::string repeated(const std::string& unit, int count) {
  std::string result;
  // A count of zero or less leaves the result empty.
  for (int i = 0; i < count; ++i) result += unit;
  return result;
}

std::vector<std::string> contract_environment() { return contract_environment_with({}); }

std::vector<std::string> contract_environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  // Walking the contract rather than the changes keeps the V1 to V11 order, and a changed name
  // outside the contract has no effect.
  for (const auto& [name, character] : contract()) {
    auto change = changes.find(name);
    if (change == changes.end()) {
      env.push_back(name + "=" + std::string(kValueLength, character));
    } else if (change->second) {
      // An empty string still makes an entry, such as "V3=", unlike nullopt, for which nothing is
      // pushed.
      env.push_back(name + "=" + *change->second);
    }
  }
  return env;
}

std::string absent_line(const std::string& name) { return "Failed: " + name + " doesn't exist.\n"; }

std::string bad_length_line(const std::string& name, const std::string& value) {
  return "Failed: " + name + " is corrupt (bad length). hi Should be 1000 but " +
         std::to_string(value.size()) + ", " + value + "\n";
}

std::string corrupt_line(const std::string& name) { return "Failed: " + name + " is corrupt.\n"; }

std::optional<std::string> failure_line(const ContractVariable& variable,
                                        const std::optional<std::string>& value) {
  if (!value) return absent_line(variable.name);
  // The length is tested first, so 999 wrong characters give the bad length line, and the next
  // check sees exactly 1000 bytes.
  if (value->size() != kValueLength) return bad_length_line(variable.name, *value);
  if (value->find_first_not_of(variable.character) != std::string::npos)
    return corrupt_line(variable.name);
  return std::nullopt;
}

std::string expected_report(const std::map<std::string, std::string>& failure_lines) {
  std::string report;
  for (const auto& variable : contract()) {
    // A given line must carry its own newline, since it is appended as it stands.
    auto failure = failure_lines.find(variable.name);
    report += failure != failure_lines.end() ? failure->second
                                             : "Passed: " + variable.name + " is okay.\n";
  }
  // Any entry in the map decides this, even one whose name is outside the contract and so printed
  // no line above.
  report += failure_lines.empty() ? "SUCCESS\n" : "FAILURE\n";
  return report;
}

}  // namespace envprobe_testing
