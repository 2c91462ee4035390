// defaults_dump: lists the compiled-in configuration defaults on standard output and
// writes them as "key,text" lines to ./param_perl_input for a script to read.
#include <stdio.h>
#include <errno.h>
#include <sys/types.h>
#include <unistd.h>
#include <limits.h>
#include <float.h>
#include <string.h>

#include "standard_streams.h"

// Type codes of the default records (the low four bits of their flag word). Part of
// this program's interface, so declared here, ahead of the header; the header's
// generated PARAM_TYPE_* constants are the source of the values (checked below).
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
#include "param_info_tables.h"

using tarvok_params::defaults;

static_assert(PARAM_TYPE_STRING == tarvok_params::PARAM_TYPE_STRING &&
                  PARAM_TYPE_INT == tarvok_params::PARAM_TYPE_INT &&
                  PARAM_TYPE_BOOL == tarvok_params::PARAM_TYPE_BOOL &&
                  PARAM_TYPE_DOUBLE == tarvok_params::PARAM_TYPE_DOUBLE &&
                  PARAM_TYPE_LONG == tarvok_params::PARAM_TYPE_LONG &&
                  PARAM_TYPE_KVP_TABLE == tarvok_params::PARAM_TYPE_KVP_TABLE &&
                  PARAM_TYPE_KTP_TABLE == tarvok_params::PARAM_TYPE_KTP_TABLE,
              "param_info_t_type_e must agree with the generated type codes");

namespace {

const int cDefaults = tarvok_params::defaults_count;  // rows of the table
const char kPerlInputName[] = "param_perl_input";

// Both outputs are written in large blocks; the dump is a few tens of kilobytes.
const size_t kOutputBufferSize = 1 << 16;
char stdout_buffer[kOutputBufferSize];
char file_buffer[kOutputBufferSize];

// Remembers the first error on param_perl_input; a later failure rarely says more.
void note_file_error(int& file_errno) {
  if (file_errno == 0) file_errno = errno != 0 ? errno : EIO;
}

}  // namespace

int myarg;  // index of the command-line argument being echoed

int main(int argc, char* argv[]) {
  guard_standard_streams("defaults_dump");
  setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
  printf("Array members == %d\n", cDefaults);

  int file_errno = 0;  // why param_perl_input is incomplete; 0 while it is fine
  FILE* fp = fopen(kPerlInputName, "w+");
  if (fp == nullptr) {
    file_errno = errno;
    printf("Failed to open param_perl_input\n");
  } else {
    setvbuf(fp, file_buffer, _IOFBF, sizeof file_buffer);
  }

  for (int idx = 0; idx < cDefaults; ++idx) {
    const char* key = defaults[idx].key;
    const tarvok_params::nodef_value* def = defaults[idx].def;
    if (def != nullptr) {
      printf("%s = \"%s\"\n", key, def->psz);
      if (fp != nullptr && fprintf(fp, "%s,%s\n", key, def->psz) < 0) note_file_error(file_errno);
    } else {
      printf("%s = NULL\n", key);
      if (fp != nullptr && fprintf(fp, "%s,NULL\n", key) < 0) note_file_error(file_errno);
    }
  }

  for (myarg = 2; myarg < argc; myarg += 2) printf("%s\n", argv[myarg]);

  // A full disk may only show when the buffered rest is written out on closing.
  if (fp != nullptr && fclose(fp) != 0) note_file_error(file_errno);
  // Standard output goes out before the reason on standard error.
  int status = checked_exit_status(file_errno == 0 ? 0 : 1);
  if (file_errno != 0) fprintf(stderr, "defaults_dump: %s: %s\n", kPerlInputName, strerror(file_errno));
  return status;
}
