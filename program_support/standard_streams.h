// Standard descriptors and standard output for our command-line programs:
// no file may take the number of a closed standard descriptor, and output
// that could not be written makes the program fail instead of passing for
// success. Header-only, so that programs which link nothing but the C and
// C++ runtime can use it too.
//
// Use: call name_program_if_unnamed (program_name.h) and then
// guard_standard_streams first thing in main, and return from main through
// checked_exit_status. Messages start with program_name().
#ifndef PROGRAM_SUPPORT_STANDARD_STREAMS_H
#define PROGRAM_SUPPORT_STANDARD_STREAMS_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "program_name.h"

namespace standard_streams_detail {

inline bool output_error_reported = false;    // said once; the exit handler stays quiet
inline bool exit_handler_registered = false;  // once per process, however often main runs

// `error` is the errno of the failed call, or 0 when the failure was seen
// earlier and its reason is gone.
inline void report_write_error(int error) {
  if (error != 0)
    fprintf(stderr, "%s: write error: %s\n", program_name(), strerror(error));
  else
    fprintf(stderr, "%s: write error\n", program_name());
  output_error_reported = true;
}

// Why standard output failed earlier, when the failed data is gone and a
// flush has nothing left to fail on (the C library writes a block larger
// than its buffer directly, and drops it when that fails). Linux checks a
// write of no bytes like any other on a descriptor that is not open for
// writing (EBADF) and on devices such as /dev/full (ENOSPC); for a regular
// file it reports nothing, and 0 is returned.
inline int probe_standard_output_error() {
  errno = 0;
  return write(STDOUT_FILENO, "", 0) < 0 ? errno : 0;
}

// Ends the writing of standard output with `finish` (a flush or a close,
// returning 0 or EOF with errno set) and reports a write that failed now or
// at any time before. Returns true when all went out.
template <typename Finish>
bool finish_standard_output(Finish finish) {
  bool failed_before = ferror(stdout) != 0;
  int error = 0;
  if (failed_before && __fpending(stdout) == 0) error = probe_standard_output_error();
  errno = 0;
  int result = finish(stdout);
  if (result == 0 && !failed_before) return true;
  report_write_error(result != 0 ? errno : error);
  return false;
}

// Each returns true when all that was written to standard output went out.
inline bool flush_standard_output() {
  return finish_standard_output([](FILE* stream) { return fflush(stream); });
}
inline bool close_standard_output() {
  return finish_standard_output([](FILE* stream) { return fclose(stream); });
}

// Runs after every other exit handler (it is registered first): the last
// chance to see a failure that only shows when the descriptor is closed.
// The exit status can no longer be returned, so it ends the process.
inline void close_standard_output_at_exit() {
  if (output_error_reported) return;
  if (!close_standard_output()) _exit(1);
}

// Opens each closed descriptor 0, 1 and 2 on /dev/null, in the direction
// opposite to its use (standard input write-only, the outputs read-only),
// so that a write to a closed standard output still fails, with EBADF,
// instead of vanishing. Returns false with errno set when one cannot be opened.
inline bool reopen_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so this one gets number `fd`.
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (opened == fd) continue;
    if (opened >= 0) {
      close(opened);
      errno = EBADF;
    }
    return false;
  }
  return true;
}

}  // namespace standard_streams_detail

// Call before anything opens a file. Ends the process with status 1 when a
// closed standard descriptor cannot be reopened, since any file opened
// afterwards could take its place.
inline void guard_standard_streams() {
  namespace detail = standard_streams_detail;
  if (!detail::reopen_closed_standard_descriptors()) {
    fprintf(stderr, "%s: cannot open /dev/null for a closed standard descriptor: %s\n",
            program_name(), strerror(errno));
    exit(1);
  }
  // Registered before any library handler, so it runs after them: an
  // on-error log dumped at exit still finds standard output open.
  if (!detail::exit_handler_registered)
    detail::exit_handler_registered = atexit(detail::close_standard_output_at_exit) == 0;
}

// The status for main to return: `status` when everything written to
// standard output went out, else 1 after "PROGRAM: write error: REASON" on
// standard error. Flushing here, before main returns, keeps the reason,
// which is lost once a failed buffer has been dropped by a later flush.
inline int checked_exit_status(int status) {
  return standard_streams_detail::flush_standard_output() ? status : 1;
}

#endif
