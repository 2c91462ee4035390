// Reading the Tarvok configuration file and looking up its values.
#ifndef TARVOK_UTILS_TARVOK_CONFIG_H
#define TARVOK_UTILS_TARVOK_CONFIG_H

#include <cstddef>

// Where config() looks when TARVOK_CONFIG is not set.
#define TARVOK_DEFAULT_CONFIG_FILE "/etc/tarvok/tarvok_config"

// The longest line config() accepts, in bytes, its newline not counted (1 MiB).
// Real lines are far shorter; the bound keeps a file that never ends a line
// from being held in memory whole.
inline constexpr std::size_t TARVOK_CONFIG_MAX_LINE_BYTES = 1024 * 1024;

// When set, a later config() treats a missing configuration file as an empty
// configuration instead of an error. Returns the previous setting.
bool config_continue_if_no_config(bool continue_if_missing);

// Reads the configuration file named by the environment variable
// TARVOK_CONFIG, or TARVOK_DEFAULT_CONFIG_FILE when that is unset or empty.
// The file holds lines of the form "NAME = value"; blank lines and lines
// whose first non-blank character is '#' are ignored, and spaces around the
// name and the value are dropped. A name starts with a letter or '_' and
// goes on with letters, digits, '_' and '.'; names are compared without
// regard to letter case, and a later line overrides an earlier one. A line
// holding a NUL byte, or longer than TARVOK_CONFIG_MAX_LINE_BYTES, is
// malformed; reading stops at the bound.
//
// The file must be a regular file (a symbolic link to one will do): a
// directory, FIFO, socket or device is refused without being read, and
// opening never waits for a FIFO's writer.
//
// Returns true when the file was read (or is missing and that is allowed).
// On failure (a missing file not allowed, a file that is not a regular file
// or cannot be opened, a read error part-way, running out of memory, a
// malformed line) logs one D_ERROR line naming the file, the line number
// where there is one, and the reason; uses no value of that read, keeps the
// values of the last successful read and returns false.
bool config();

// The value of configuration `name` from the last successful config(), or
// null when it was not set. The text stays valid until the next config().
const char* param(const char* name);

#endif
