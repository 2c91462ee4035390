// The name that starts our messages ("PROGRAM: write error"), from the
// library's and the programs' alike: the name the program was started as,
// without its directories, as the C library keeps it for the whole process
// in program_invocation_short_name (so that a program started as "lf"
// through a link says "lf" in every message). Header-only.
#ifndef MESSAGE_SUPPORT_PROGRAM_NAME_H
#define MESSAGE_SUPPORT_PROGRAM_NAME_H

#include <errno.h>

inline const char* program_name() { return program_invocation_short_name; }

// For a program's main, before anything could write a message: gives the
// program the name `fallback` when it was started without one (an empty
// argument vector, an empty argv[0], or one that ends in '/'), so that no
// message starts with a bare colon. `fallback` must outlive the process's
// last message: a string literal.
inline void name_program_if_unnamed(const char* fallback) {
  if (*program_invocation_short_name == '\0')
    program_invocation_short_name = const_cast<char*>(fallback);
}

#endif
