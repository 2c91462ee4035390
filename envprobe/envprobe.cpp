// Test job: checks that V1..V11 each arrived as exactly 1000 copies of one character.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program_name.h"
#include "standard_streams.h"

namespace {

// The length every value must have. The failure report states it in its fixed text.
constexpr size_t kRequiredLength = 1000;

// One variable of the environment contract.
struct ContractRow {
  char variable_name[4];     // the variable's name, NUL-terminated
  char repeating_character;  // the character its value must consist of
};

// The contract in the order the variables are examined. The expected
// characters run on through the hexadecimal digits, so V10 holds A, not "10".
// The names are writable arrays because check_environment_variable takes a
// char*; nothing writes to them.
ContractRow contract[] = {
    {"V1", '1'}, {"V2", '2'}, {"V3", '3'}, {"V4", '4'},  {"V5", '5'},  {"V6", '6'},
    {"V7", '7'}, {"V8", '8'}, {"V9", '9'}, {"V10", 'A'}, {"V11", 'B'},
};

// Prints one verdict line for the variable and returns 0 when it passed,
// 1 when it is absent, has the wrong length or holds a wrong byte.
int check_environment_variable(char* variable_name, char repeating_character) {
  int failed = 0;
  char* value = getenv(variable_name);
  if (value == nullptr) {
    printf("Failed: %s doesn't exist.\n", variable_name);
    return 1;
  }
  size_t length = strlen(value);
  if (length != kRequiredLength) {
    printf("Failed: %s is corrupt (bad length). hi Should be 1000 but %d, %s\n", variable_name,
           static_cast<int>(length), value);
    return 1;
  }
  // Stop at the first wrong byte: one report per variable is enough.
  for (const char* byte = value; *byte != '\0'; ++byte) {
    if (*byte != repeating_character) {
      failed = 1;
      break;
    }
  }
  printf(failed ? "Failed: %s is corrupt.\n" : "Passed: %s is okay.\n", variable_name);
  return failed;
}

}  // namespace

int main() {
  name_program_if_unnamed("envprobe");
  guard_standard_streams();
  int some_test_failed = 0;
  // Bitwise OR, not ||: every variable is checked and reported.
  for (ContractRow& row : contract)
    some_test_failed |= check_environment_variable(row.variable_name, row.repeating_character);
  puts(some_test_failed ? "FAILURE" : "SUCCESS");
  return checked_exit_status(some_test_failed);
}
