// Tool logging: categorised, printf-style log lines and where they go.
#ifndef TARVOK_UTILS_TARVOK_DEBUG_H
#define TARVOK_UTILS_TARVOK_DEBUG_H

#include <cstdio>

// Logging categories. A line is written under exactly one category; a tool
// chooses which categories reach its log by naming them in a flags text.
//
// The categories are an enumeration rather than plain ints so that our
// dprintf is an overload of its own: the C library declares a
// dprintf(int fd, const char*, ...) that writes to a file descriptor, and a
// call with one of these enumerators must never reach it.
enum DebugCategory : int {
  D_ALWAYS = 0,     // what a program always reports when it logs at all
  D_ERROR = 1,      // failures; also what triggers the on-error dump at exit
  D_FULLDEBUG = 2,  // detail for people chasing a problem
};

// Writes one log line under `category`. A newline is added when the
// formatted text does not end in one. Where the line goes:
//  - to the tool log set up by dprintf_config_tool, when its flags name the
//    category (D_ALWAYS is always named);
//  - into the on-error buffer set up by dprintf_config_tool_on_error, when
//    its flags name the category;
//  - when the process has set up neither, D_ALWAYS and D_ERROR lines go to
//    standard error, so that a host that never configures logging still
//    sees what matters.
void dprintf(DebugCategory category, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether a line of `category` would be written anywhere now: for a caller
// that would pay to make the line's text, such as looking up a path.
bool dprintf_would_write(DebugCategory category);

// Writes one log line that explains why the process is ending, then ends it
// with abort(). The line reaches standard error whatever categories the
// process logs and wherever its tool log goes: it is written to the tool
// log when there is one (whatever its categories), and to standard error
// when the tool log is not standard error already, so it shows there once.
// It is not kept in the on-error buffer, which abort() would never dump.
[[noreturn]] void dprintf_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Turns on tool logging: the categories named in `flags` (separated by
// spaces, commas or '|'; letter case ignored) are written to standard error
// when `filename` is null, else appended to that file. A null flags text
// selects D_ALWAYS and D_ERROR. An unknown category name is reported on
// standard error and ignored; the others still apply. `subsystem` is the
// kind of program logging ("TOOL" for command-line tools); this stand-in
// keeps no per-subsystem settings and does not use it. Reports about the
// set-up itself, like every diagnostic of ours on standard error, start with
// the program's own name and a colon. Returns 0, or -1 when a name was
// unknown or the file could not be opened (then logging goes to standard
// error).
int dprintf_config_tool(const char* subsystem, const char* flags, const char* filename);

// Keeps the most recent lines of the categories named in `flags` (same
// syntax; null selects D_ERROR) in an in-memory buffer, for
// dprintf_OnExitDumpOnErrorBuffer. The buffer holds the last 256 lines; a
// line longer than 1024 bytes (time stamp and newline included) is kept as
// its first 512 bytes, "...", and its last 509 bytes, so that both what was
// being done and the reason, which comes at the end, survive. Returns 0, or
// -1 when a name was unknown.
int dprintf_config_tool_on_error(const char* flags);

// Arranges for the on-error buffer to be written to `stream` when the
// process exits normally (return from main or exit()), but only when at
// least one D_ERROR line was logged during the run: a clean run stays
// silent. The dump is framed by a begin and an end line so that it cannot be
// mistaken for the program's own output. Returns `stream`.
FILE* dprintf_OnExitDumpOnErrorBuffer(FILE* stream);

#endif
