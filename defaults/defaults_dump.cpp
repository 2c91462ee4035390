// defaults_dump: lists the compiled-in configuration defaults on standard output and
// writes them as "key,text" lines to ./param_perl_input for a script to read.
//
// The program's include list is part of its interface: the C headers for formatted
// output, error numbers, system types, POSIX services and the integer and floating-point
// limits, ahead of param_info_tables.h. <float.h> and <limits.h> stay for that reason,
// though nothing below uses them.
#include <errno.h>
#include <fcntl.h>
#include <float.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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
const int kTempSuffixLength = 6;  // random characters after "param_perl_input."
const size_t kTempNameSize = sizeof kPerlInputName + 1 + kTempSuffixLength;

// Both outputs are written in large blocks; the dump is a few tens of kilobytes.
const size_t kOutputBufferSize = 1 << 16;
char stdout_buffer[kOutputBufferSize];
char file_buffer[kOutputBufferSize];

// A new param_perl_input, written under a temporary name in the same
// directory and renamed over the old one only once it is complete: a reader
// never sees part of it, and a failure leaves the old one as it was.
struct Replacement {
  char temp_name[kTempNameSize] = {};  // "param_perl_input.XXXXXX"
  FILE* fp = nullptr;                  // the temporary file, while rows are written to it
  int error = 0;                       // errno of the first failure; a later one rarely says more
  const char* refused_kind = nullptr;  // what the existing param_perl_input is, when never replaced
  bool failed() const { return error != 0 || refused_kind != nullptr; }
};

void note_error(Replacement& replacement) {
  if (!replacement.failed()) replacement.error = errno != 0 ? errno : EIO;
}

// What a file of `mode` is, for the message, when it is a kind that is never
// written through or replaced; nullptr for a regular file.
const char* kind_never_replaced(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return nullptr;
    case S_IFLNK: return "a symbolic link";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "of an unknown kind";
  }
}

// Only a regular file, or none at all, may be replaced. A symbolic link is
// looked at itself, never followed: renaming over it would drop the link,
// and opening it would write to whatever it points at.
bool existing_file_may_be_replaced(Replacement& replacement) {
  struct stat st;
  if (lstat(kPerlInputName, &st) != 0) {
    if (errno == ENOENT) return true;
    note_error(replacement);
    return false;
  }
  replacement.refused_kind = kind_never_replaced(st.st_mode);
  return replacement.refused_kind == nullptr;
}

// Creates temp_name afresh with a random suffix, never opening anything
// that already exists, with the mode fopen(..., "w+") gives a new file.
// Returns the descriptor, or -1 with errno set.
int create_temporary(char (&temp_name)[kTempNameSize]) {
  static const char kSuffixChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char random[kTempSuffixLength];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    char* suffix = stpcpy(stpcpy(temp_name, kPerlInputName), ".");
    for (unsigned char byte : random) *suffix++ = kSuffixChars[byte % (sizeof kSuffixChars - 1)];
    *suffix = '\0';
    int fd = open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

// The signals that would end the run while the temporary file exists and
// leave it behind: a reader of standard output that left early (`| head`),
// the file-size limit, and an interrupt, hangup or termination request.
// While the file exists, each that is not ignored removes it first and then
// ends the run as it would have; the previous param_perl_input stays.
constexpr int kEndingSignals[] = {SIGPIPE, SIGXFSZ, SIGINT, SIGHUP, SIGTERM};
constexpr size_t kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];
struct sigaction actions_before[kEndingSignalCount];  // to put back once the file is gone
char temp_name_to_remove[kTempNameSize];              // the file, while it exists; else ""

// SA_RESETHAND has put back the default action on entry, so raising the
// signal again ends the run with it once the handler returns.
extern "C" void remove_temporary_and_end(int signal_number) {
  unlink(temp_name_to_remove);
  raise(signal_number);
}

// Blocks the ending signals; returns the signal mask to put back.
sigset_t block_ending_signals() {
  sigset_t ending, mask_before;
  sigemptyset(&ending);
  for (int signal_number : kEndingSignals) sigaddset(&ending, signal_number);
  sigprocmask(SIG_BLOCK, &ending, &mask_before);
  return mask_before;
}

void catch_ending_signals() {
  struct sigaction action = {};
  action.sa_handler = remove_temporary_and_end;
  action.sa_flags = SA_RESETHAND;
  sigfillset(&action.sa_mask);
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    sigaction(kEndingSignals[i], nullptr, &actions_before[i]);
    // An ignored signal ends nothing: a write fails instead, and is reported.
    if (actions_before[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &action, nullptr);
  }
}

void restore_ending_signals() {
  for (size_t i = 0; i < kEndingSignalCount; ++i)
    sigaction(kEndingSignals[i], &actions_before[i], nullptr);
}

// The temporary file is gone (renamed or removed): signals act as before.
void forget_temporary() {
  temp_name_to_remove[0] = '\0';
  restore_ending_signals();
}

void remove_replacement(const Replacement& replacement) {
  unlink(replacement.temp_name);
  forget_temporary();
}

// Opens the temporary file for the rows; false when there is none to write.
bool start_replacement(Replacement& replacement) {
  if (!existing_file_may_be_replaced(replacement)) return false;
  // No signal may come between creating the file and knowing to remove it.
  sigset_t mask_before = block_ending_signals();
  int fd = create_temporary(replacement.temp_name);
  if (fd >= 0) {
    memcpy(temp_name_to_remove, replacement.temp_name, sizeof temp_name_to_remove);
    catch_ending_signals();
  }
  sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  if (fd < 0) {
    note_error(replacement);
    return false;
  }
  replacement.fp = fdopen(fd, "w");
  if (replacement.fp == nullptr) {
    note_error(replacement);
    close(fd);
    remove_replacement(replacement);
    return false;
  }
  setvbuf(replacement.fp, file_buffer, _IOFBF, sizeof file_buffer);
  return true;
}

// Puts the complete file in place, or removes it after any failure. No
// fsync: the file is derived output that any run writes anew, and the
// rename alone keeps concurrent readers from seeing a partial file.
void finish_replacement(Replacement& replacement) {
  if (replacement.fp == nullptr) return;
  // A full disk may only show when the buffered rest is written out on closing.
  if (fclose(replacement.fp) != 0) note_error(replacement);
  replacement.fp = nullptr;
  if (!replacement.failed() && rename(replacement.temp_name, kPerlInputName) != 0)
    note_error(replacement);
  if (replacement.failed())
    remove_replacement(replacement);
  else
    forget_temporary();
}

void report_failure(const Replacement& replacement) {
  if (replacement.refused_kind != nullptr)
    fprintf(stderr, "defaults_dump: %s: is %s, not a regular file\n", kPerlInputName,
            replacement.refused_kind);
  else
    fprintf(stderr, "defaults_dump: %s: %s\n", kPerlInputName, strerror(replacement.error));
}

}  // namespace

// Index of the command-line argument being echoed; a global of the program, like the
// declarations above, as its interface has it.
int myarg;

int main(int argc, char* argv[]) {
  guard_standard_streams("defaults_dump");
  setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
  printf("Array members == %d\n", cDefaults);

  Replacement perl_input;
  // A fixed text in the listing: readers of the output look for it.
  if (!start_replacement(perl_input)) printf("Failed to open param_perl_input\n");
  FILE* fp = perl_input.fp;

  for (int idx = 0; idx < cDefaults; ++idx) {
    const char* key = defaults[idx].key;
    const tarvok_params::nodef_value* def = defaults[idx].def;
    if (def != nullptr) {
      printf("%s = \"%s\"\n", key, def->psz);
      if (fp != nullptr && fprintf(fp, "%s,%s\n", key, def->psz) < 0) note_error(perl_input);
    } else {
      printf("%s = NULL\n", key);
      if (fp != nullptr && fprintf(fp, "%s,NULL\n", key) < 0) note_error(perl_input);
    }
  }

  for (myarg = 2; myarg < argc; myarg += 2) printf("%s\n", argv[myarg]);

  finish_replacement(perl_input);
  // Standard output goes out before the reason on standard error.
  int status = checked_exit_status(perl_input.failed() ? 1 : 0);
  if (perl_input.failed()) report_failure(perl_input);
  return status;
}
