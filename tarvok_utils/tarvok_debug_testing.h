// What tests and fuzz targets of the logging need beyond its interface:
// a way back to the start-up state, and a look into the on-error buffer and
// the count that decides whether it is dumped, which programs only ever see
// as the dump at exit.
#ifndef TARVOK_UTILS_TARVOK_DEBUG_TESTING_H
#define TARVOK_UTILS_TARVOK_DEBUG_TESTING_H

#include <cstddef>
#include <string>
#include <vector>

// Returns the logging to its state at start-up: no tool log (a log file it
// opened is closed), no on-error buffer, no D_ERROR logged, no dump stream.
// An exit handler already registered stays, and then finds nothing to dump.
void dprintf_reset_for_testing();

// The lines the on-error buffer holds now, oldest first, as they would be
// dumped.
std::vector<std::string> dprintf_on_error_lines_for_testing();

// How many D_ERROR lines have been logged since the start (or the last
// reset), whether or not any log was set up to show them: the on-error
// buffer is dumped at exit only when this is not 0. It counts the lines of
// every thread, so it cannot tell whether one call failed.
size_t dprintf_error_count_for_testing();

#endif
