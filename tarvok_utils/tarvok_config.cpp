// Reading the Tarvok configuration file and looking up its values.
#include "tarvok_config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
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

// Reads every line of `file`; on a malformed line logs it and returns false.
bool parse_file(FILE* file, const char* path, Settings& settings) {
  char* line = nullptr;
  size_t capacity = 0;
  bool ok = true;
  ssize_t length;
  for (long line_number = 1; (length = getline(&line, &capacity, file)) >= 0; ++line_number) {
    // A NUL would silently cut the line short where the parser sees it.
    bool holds_nul = std::memchr(line, '\0', static_cast<size_t>(length)) != nullptr;
    if (holds_nul || !parse_line(line, settings)) {
      dprintf(D_ERROR, "Configuration error in %s, line %ld: expected NAME = value", path,
              line_number);
      ok = false;
      break;
    }
  }
  if (ok && std::ferror(file)) {
    dprintf(D_ERROR, "Cannot read configuration file %s: %s", path, std::strerror(errno));
    ok = false;
  }
  std::free(line);
  return ok;
}

}  // namespace

bool config_continue_if_no_config(bool continue_if_missing) {
  bool previous = continue_if_no_config;
  continue_if_no_config = continue_if_missing;
  return previous;
}

bool config() {
  const char* path = config_file_path();
  dprintf(D_FULLDEBUG, "Reading configuration from %s", path);
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) {
    if (errno == ENOENT && continue_if_no_config) {
      dprintf(D_FULLDEBUG, "No configuration file %s; going on without one", path);
      delete current_settings;
      current_settings = new Settings();
      return true;
    }
    dprintf(D_ERROR, "Cannot open configuration file %s: %s", path, std::strerror(errno));
    return false;
  }
  Settings settings;
  bool ok = parse_file(file, path, settings);
  std::fclose(file);
  if (!ok) return false;
  delete current_settings;
  current_settings = new Settings(std::move(settings));
  return true;
}

const char* param(const char* name) {
  if (current_settings == nullptr || name == nullptr) return nullptr;
  // The last assignment of a name wins.
  for (auto it = current_settings->rbegin(); it != current_settings->rend(); ++it)
    if (strcasecmp(it->first.c_str(), name) == 0) return it->second.c_str();
  return nullptr;
}
