// Runs envprobe as a real process in constructed environments and compares
// its whole report, its silence on standard error and its exit status.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "expected_report.h"
#include "process.h"

namespace {

using envprobe_testing::absent_line;
using envprobe_testing::bad_length_line;
using envprobe_testing::contract_environment;
using envprobe_testing::contract_environment_with;
using envprobe_testing::corrupt_line;
using envprobe_testing::expected_report;
using envprobe_testing::repeated;

// Table-driven checks of one program's output: each row holds an environment, the arguments and
// the outcome expected from them. The parameterized test turns a row into an argument vector and
// process options, runs the program once, and compares both output streams, the terminating signal
// and the exit status. The expected text is built from the row's map of failing variables, so an
// empty map stands for a report without failures. No state is shared between rows, so they can run
// in any order.
struct ProbeCase {
  std::string label;                                 // test name suffix
  std::vector<std::string> environment;              // envprobe's whole environment
  std::vector<std::string> arguments;                // command-line arguments after the program
  std::map<std::string, std::string> failure_lines;  // verdict of each failing variable
  int exit_status;                                   // expected status: 0 or 1
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProbeCase. Without it, a failing case would be described by a dump of the object's raw bytes.
void PrintTo(const ProbeCase& probe_case, std::ostream* os) { *os << probe_case.label; }

std::map<std::string, std::string> every_variable_absent() {
  std::map<std::string, std::string> lines;
  // The bounds are inclusive and give the keys V1 to V11. As the keys are strings, the map holds
  // V10 and V11 before V2, so its iteration order is not numeric.
  for (int i = 1; i <= 11; ++i)
    lines["V" + std::to_string(i)] = absent_line("V" + std::to_string(i));
  return lines;
}

std::vector<ProbeCase> probe_cases() {
  // Each character takes two bytes, so the value is 1000 characters but 2000 bytes long. A check
  // that counted characters would accept its length.
  const std::string two_byte_value = repeated("\xc3\xa9", 1000);  // 1000 x U+00E9
  std::vector<std::string> with_unrelated = contract_environment();
  // Near misses of the real names: a number on either side of the range, a lower-case v, and V1X,
  // which a match on the prefix V1 alone would pick up.
  with_unrelated.insert(with_unrelated.end(), {"V12=zzz", "V0=0", "v1=1",
                                               "V1X=" + repeated("1", 1000), "PATH=/usr/bin:/bin"});
  // Columns follow the field order of ProbeCase. The status is not derived from the failure map,
  // so a new row must keep them in step: 1 when the map has entries, 0 when it is empty. The
  // wrong_last_byte value is 999 + 1 = 1000 bytes, which gets it past the length check and leaves
  // only the final byte to fail.
  return {
      {"all_correct", contract_environment(), {}, {}, 0},
      {"one_absent",
       contract_environment_with({{"V5", std::nullopt}}),
       {},
       {{"V5", absent_line("V5")}},
       1},
      {"all_absent", {"PATH=/usr/bin:/bin"}, {}, every_variable_absent(), 1},
      {"empty_is_bad_length_not_absent",
       contract_environment_with({{"V1", ""}}),
       {},
       {{"V1", "Failed: V1 is corrupt (bad length). hi Should be 1000 but 0, \n"}},
       1},
      {"999_bytes",
       contract_environment_with({{"V3", repeated("3", 999)}}),
       {},
       {{"V3", bad_length_line("V3", repeated("3", 999))}},
       1},
      {"1001_bytes_echoed_whole",
       contract_environment_with({{"V4", repeated("4", 1001)}}),
       {},
       {{"V4", bad_length_line("V4", repeated("4", 1001))}},
       1},
      {"wrong_length_and_characters_reports_length",
       contract_environment_with({{"V5", repeated("x", 999)}}),
       {},
       {{"V5", bad_length_line("V5", repeated("x", 999))}},
       1},
      {"value_with_newlines_echoed",
       contract_environment_with({{"V9", "9\n9"}}),
       {},
       {{"V9", "Failed: V9 is corrupt (bad length). hi Should be 1000 but 3, 9\n9\n"}},
       1},
      {"wrong_last_byte",
       contract_environment_with({{"V6", repeated("6", 999) + "7"}}),
       {},
       {{"V6", corrupt_line("V6")}},
       1},
      {"every_byte_wrong_reported_once",
       contract_environment_with({{"V7", repeated("x", 1000)}}),
       {},
       {{"V7", corrupt_line("V7")}},
       1},
      {"neighbours_character",
       contract_environment_with({{"V2", repeated("1", 1000)}}),
       {},
       {{"V2", corrupt_line("V2")}},
       1},
      {"lower_case_in_v10",
       contract_environment_with({{"V10", repeated("a", 1000)}}),
       {},
       {{"V10", corrupt_line("V10")}},
       1},
      {"v10_failure_still_checks_v11",
       contract_environment_with({{"V10", std::nullopt}, {"V11", repeated("b", 1000)}}),
       {},
       {{"V10", absent_line("V10")}, {"V11", corrupt_line("V11")}},
       1},
      {"length_counts_bytes_not_characters",
       contract_environment_with({{"V8", two_byte_value}}),
       {},
       {{"V8", "Failed: V8 is corrupt (bad length). hi Should be 1000 but 2000, " + two_byte_value +
                   "\n"}},
       1},
      {"arguments_and_unrelated_variables_ignored", with_unrelated, {"V1", "--fail", ""}, {}, 0},
      {"arguments_do_not_mask_a_failure",
       contract_environment_with({{"V11", std::nullopt}}),
       {"SUCCESS", "V11=" + repeated("B", 1000)},
       {{"V11", absent_line("V11")}},
       1},
  };
}

class EnvprobeReport : public testing::TestWithParam<ProbeCase> {};

TEST_P(EnvprobeReport, PrintsWholeReportAndStatus) {
  const ProbeCase& probe_case = GetParam();
  std::vector<std::string> argv = {ENVPROBE_PATH};
  argv.insert(argv.end(), probe_case.arguments.begin(), probe_case.arguments.end());

  testing_support::ProcessOptions options;
  options.env = probe_case.environment;
  testing_support::ProcessResult result = testing_support::run_process(argv, options);

  EXPECT_EQ(result.out, expected_report(probe_case.failure_lines));
  EXPECT_EQ(result.err, "");
  // A process killed by a signal has no exit status of its own, so a crash is checked for
  // separately.
  EXPECT_EQ(result.term_signal, 0);
  EXPECT_EQ(result.exit_status, probe_case.exit_status);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvprobeReport, testing::ValuesIn(probe_cases()),
                         [](const testing::TestParamInfo<ProbeCase>& info) {
                           // The label becomes part of the test's name, so it must be unique among
                           // the rows and use only letters, digits and underscores.
                           return info.param.label;
                         });

}  // namespace
