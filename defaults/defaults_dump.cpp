// defaults_dump: lists the compiled-in configuration defaults on standard output and
// writes them as "key,text" lines to ./param_perl_input for a script to read.
//
// The program's include list is part of its interface: the C headers for formatted
// output, error numbers, system types, POSIX services and the integer and floating-point
// limits, ahead of param_info_tables.h. They stay for that reason, though only
// <stdio.h> is used below.
#include <errno.h>
#include <float.h>
#include <limits.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "file_replacement.h"
#include "out_of_memory.h"
#include "program_name.h"
#include "standard_streams.h"

// Type codes of the default records (the low four bits of their flag word). Part of
// this program's interface, so declared here, ahead of the header; the header's
// generated tarvok_params::type_codes are the source of the values (checked below).
enum param_info_t_type_e : unsigned int {
  PARAM_TYPE_STRING = 0,
  PARAM_TYPE_INT = 1,
  PARAM_TYPE_BOOL = 2,
  PARAM_TYPE_DOUBLE = 3,
  PARAM_TYPE_LONG = 4,
  PARAM_TYPE_KVP_TABLE = 14,
  PARAM_TYPE_KTP_TABLE = 15,
};

#define PARAM_DECLARE_TABLES
#include "tarvok/param_info_tables.h"

using tarvok_params::defaults;

static_assert(PARAM_TYPE_STRING == tarvok_params::type_codes::PARAM_TYPE_STRING &&
                  PARAM_TYPE_INT == tarvok_params::type_codes::PARAM_TYPE_INT &&
                  PARAM_TYPE_BOOL == tarvok_params::type_codes::PARAM_TYPE_BOOL &&
                  PARAM_TYPE_DOUBLE == tarvok_params::type_codes::PARAM_TYPE_DOUBLE &&
                  PARAM_TYPE_LONG == tarvok_params::type_codes::PARAM_TYPE_LONG &&
                  PARAM_TYPE_KVP_TABLE == tarvok_params::type_codes::PARAM_TYPE_KVP_TABLE &&
                  PARAM_TYPE_KTP_TABLE == tarvok_params::type_codes::PARAM_TYPE_KTP_TABLE,
              "param_info_t_type_e must agree with the generated type codes");

const int cDefaults = tarvok_params::defaults_count;  // rows of the table

// Index of the command-line argument being echoed; a global of the program, like the
// declarations above, as its interface has it.
int myarg;

// A row of param_perl_input: "KEY,TEXT" and a newline.
static void append_file_line(std::string& file, const char* key, const char* text) {
  file.append(key).append(1, ',').append(text).append(1, '\n');
}

int main(int argc, char* argv[]) try {
  name_program_if_unnamed("defaults_dump");
  guard_standard_streams();
  guard_out_of_memory();
  // The listing is a few tens of kilobytes: it goes out in large blocks.
  static char stdout_buffer[1 << 16];
  setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
  printf("Array members == %d\n", cDefaults);

  FileReplacement perl_input("param_perl_input");
  // The rows are gathered here and written at the end, so that the
  // previous file stays whole for as long as the run may be cut short.
  std::string* file = perl_input.start() ? &perl_input.contents() : nullptr;
  // A fixed text in the listing: readers of the output look for it.
  if (file == nullptr) printf("Failed to open param_perl_input\n");

  for (int idx = 0; idx < cDefaults; ++idx) {
    const char* key = defaults[idx].key;
    const tarvok_params::nodef_value* def = defaults[idx].def;
    if (def != nullptr) {
      printf("%s = \"%s\"\n", key, def->psz);
      if (file != nullptr) append_file_line(*file, key, def->psz);
    } else {
      printf("%s = NULL\n", key);
      if (file != nullptr) append_file_line(*file, key, "NULL");
    }
  }

  for (myarg = 2; myarg < argc; myarg += 2) printf("%s\n", argv[myarg]);

  // Standard output goes out first: a reader that leaves early ends the run
  // before the file is touched, and a reason on standard error follows the
  // listing.
  int status = checked_exit_status(0);
  if (!perl_input.finish(program_name())) status = 1;
  return status;
} catch (const std::bad_alloc&) {
  return out_of_memory_exit_status();
}
