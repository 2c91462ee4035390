// What tests and fuzz targets of the logging need beyond its interface:
// a way back to the start-up state, and a look into the on-error buffer,
// which programs only ever see as the dump at exit.
#ifndef TARVOK_UTILS_TARVOK_DEBUG_TESTING_H
#define TARVOK_UTILS_TARVOK_DEBUG_TESTING_H

#include <string>
#include <vector>

// Returns the logging to its state at start-up: no tool log (a log file it
// opened is closed), no on-error buffer, no D_ERROR logged, no dump stream.
// An exit handler already registered stays, and then finds nothing to dump.
void dprintf_reset_for_testing();

// The lines the on-error buffer holds now, oldest first, as they would be
// dumped.
std::vector<std::string> dprintf_on_error_lines_for_testing();

#endif
