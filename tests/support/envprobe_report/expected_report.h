// The environment contract of envprobe and the report it must print, built
// independently of the program so that its tests and its fuzz target can
// compare its output byte for byte.
#ifndef TESTS_SUPPORT_ENVPROBE_REPORT_EXPECTED_REPORT_H
#define TESTS_SUPPORT_ENVPROBE_REPORT_EXPECTED_REPORT_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace envprobe_testing {

// One variable of the contract.
struct ContractVariable {
  std::string name;  // V1 to V11
  char character;    // the character a correct value repeats
};

// The variables in the order envprobe checks and reports them, V1 first.
const std::vector<ContractVariable>& contract();

// The length of a correct value, in bytes.
constexpr std::size_t kValueLength = 1000;

// COUNT copies of UNIT (a character or a multi-byte sequence).
std::string repeated(const std::string& unit, int count);

// The eleven NAME=value entries of a correct environment, V1 first.
std::vector<std::string> contract_environment();

// The correct environment with each named variable given a new value, or
// left out when its value is nullopt.
std::vector<std::string> contract_environment_with(
    const std::map<std::string, std::optional<std::string>>& changes);

// The verdict lines for a failing variable.
std::string absent_line(const std::string& name);
std::string bad_length_line(const std::string& name, const std::string& value);
std::string corrupt_line(const std::string& name);

// The verdict line for VARIABLE holding VALUE (nullopt when it is absent)
// if it fails, or nullopt if it passes: a wrong length is reported before
// a wrong byte.
std::optional<std::string> failure_line(const ContractVariable& variable,
                                        const std::optional<std::string>& value);

// The whole standard output: a verdict line per variable in contract order
// (the given failure line, or the passed line for the others), then
// "FAILURE" when there is any failure line, else "SUCCESS".
std::string expected_report(const std::map<std::string, std::string>& failure_lines = {});

}  // namespace envprobe_testing

#endif
