// Reading the Tarvok configuration file and looking up its values.
#include "tarvok_config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tarvok_debug.h"

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

bool continue_if_no_config = false;
// Heap-held so that nothing is constructed before main; replaced whole by
// every successful read.
Settings* current_settings = nullptr;

const char* config_file_path() {
  const char* path = std::getenv("TARVOK_CONFIG");
  return path != nullptr && *path != '\0' ? path : TARVOK_DEFAULT_CONFIG_FILE;
}

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const char* begin, const char* end) {
  while (begin < end && is_blank(*begin)) ++begin;
  while (end > begin && is_blank(end[-1])) --end;
  return std::string(begin, end);
}

// Parses one line into `settings`. Returns false for a malformed line.
bool parse_line(const char* line, Settings& settings) {
  const char* p = line;
  while (is_blank(*p)) ++p;
  if (*p == '\0' || *p == '#') return true;
  if (!is_name_start(*p)) return false;
  const char* name_begin = p;
  while (is_name_char(*p)) ++p;
  const char* name_end = p;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '=') return false;
  std::string value = trimmed(p + 1, p + std::strlen(p));
  settings.emplace_back(std::string(name_begin, name_end), std::move(value));
  return true;
}

void report_malformed_line(const char* path, long line_number, const char* expected) {
  dprintf(D_ERROR, "tarvok_config: configuration error in %s, line %ld: %s", path, line_number,
          expected);
}

// Reads every line of `file` into `settings`. On a malformed line or a read
// error logs it and returns false; `settings` may then hold part of the file.
bool parse_file(FILE* file, const char* path, Settings& settings) {
  char* line = nullptr;
  size_t capacity = 0;
  bool ok = true;
  for (long line_number = 1; ok; ++line_number) {
    ssize_t length = getline(&line, &capacity, file);
    if (length < 0) {
      // -1 comes both at the end and on an error, ENOMEM included, which
      // does not set the stream's error flag: only the end is the end.
      if (!std::feof(file)) {
        dprintf(D_ERROR, "tarvok_config: cannot read configuration file %s at line %ld: %s", path,
                line_number, std::strerror(errno));
        ok = false;
      }
      break;
    }
    // The parser would take a NUL for the end of the line and drop the rest.
    if (std::memchr(line, '\0', static_cast<size_t>(length)) != nullptr) {
      report_malformed_line(path, line_number, "NUL byte in the line");
      ok = false;
    } else if (!parse_line(line, settings)) {
      report_malformed_line(path, line_number, "expected NAME = value");
      ok = false;
    }
  }
  std::free(line);
  return ok;
}

// What a file of `mode` is, for the message that refuses it.
const char* file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of unknown type";
}

// Wraps the open configuration file `fd` in a stream when it is a regular
// file. Anything else is refused, since a FIFO may block for ever and a
// device may be read without end: logs why, closes `fd` and returns null.
FILE* regular_file_stream(int fd, const char* path) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    dprintf(D_ERROR, "tarvok_config: cannot stat configuration file %s: %s", path,
            std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    dprintf(D_ERROR, "tarvok_config: configuration file %s is %s, not a regular file", path,
            file_type_name(st.st_mode));
  } else if (FILE* file = fdopen(fd, "r")) {
    return file;
  } else {
    dprintf(D_ERROR, "tarvok_config: cannot read configuration file %s: %s", path,
            std::strerror(errno));
  }
  close(fd);
  return nullptr;
}

void replace_settings(Settings settings) {
  delete current_settings;
  current_settings = new Settings(std::move(settings));
}

}  // namespace

bool config_continue_if_no_config(bool continue_if_missing) {
  bool previous = continue_if_no_config;
  continue_if_no_config = continue_if_missing;
  return previous;
}

bool config() {
  const char* path = config_file_path();
  dprintf(D_FULLDEBUG, "tarvok_config: reading configuration from %s", path);
  // O_NONBLOCK: opening a FIFO that has no writer must not wait for one.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT && continue_if_no_config) {
      dprintf(D_FULLDEBUG, "tarvok_config: no configuration file %s; going on without one", path);
      replace_settings({});
      return true;
    }
    dprintf(D_ERROR, "tarvok_config: cannot open configuration file %s: %s", path,
            std::strerror(errno));
    return false;
  }
  FILE* file = regular_file_stream(fd, path);
  if (file == nullptr) return false;
  Settings settings;
  bool ok = parse_file(file, path, settings);
  std::fclose(file);
  if (!ok) return false;
  replace_settings(std::move(settings));
  return true;
}

const char* param(const char* name) {
  if (current_settings == nullptr || name == nullptr) return nullptr;
  // The last assignment of a name wins.
  for (auto it = current_settings->rbegin(); it != current_settings->rend(); ++it)
    if (strcasecmp(it->first.c_str(), name) == 0) return it->second.c_str();
  return nullptr;
}
