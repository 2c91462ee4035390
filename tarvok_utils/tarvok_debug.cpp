// Tool logging: categorised, printf-style log lines and where they go.
#include "tarvok/tarvok_debug.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "program_name.h"
#include "tarvok_debug_testing.h"

namespace {

using CategoryMask = unsigned;

constexpr CategoryMask bit(DebugCategory category) { return 1u << category; }

// How many recent lines the on-error buffer keeps, and how much of each: a
// longer line keeps its first kOnErrorKeptHeadBytes (the time stamp and what
// was being done) and its end (the reason), joined by kOnErrorCutMarker.
constexpr size_t kOnErrorMaxLines = 256;
constexpr size_t kOnErrorMaxLineBytes = 1024;
constexpr size_t kOnErrorKeptHeadBytes = 512;
constexpr std::string_view kOnErrorCutMarker = "...";
constexpr size_t kOnErrorKeptTailBytes =
    kOnErrorMaxLineBytes - kOnErrorKeptHeadBytes - kOnErrorCutMarker.size();

struct CategoryName {
  const char* name;
  DebugCategory category;
};
constexpr CategoryName kCategoryNames[] = {
    {"D_ALWAYS", D_ALWAYS},
    {"D_ERROR", D_ERROR},
    {"D_FULLDEBUG", D_FULLDEBUG},
};

// All of the logging state. Plain data, so that no constructor runs before
// main; the on-error lines live on the heap once the buffer is set up.
struct LogState {
  bool configured = false;         // a tool log or an on-error buffer was set up
  FILE* tool_log = nullptr;        // where tool log lines go; null: no tool log
  bool tool_log_owned = false;     // tool_log was opened by us
  CategoryMask tool_mask = 0;      // categories written to tool_log
  CategoryMask on_error_mask = 0;  // categories kept in on_error_lines
  std::deque<std::string>* on_error_lines = nullptr;
  size_t errors_logged = 0;      // D_ERROR lines logged, configured or not
  FILE* dump_stream = nullptr;   // where the on-error buffer goes at exit
  bool dump_registered = false;  // the exit handler is registered
};

LogState state;
std::mutex state_mutex;

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '|'; }

// Parses a flags text into a mask; unknown names are reported on standard
// error. Returns false when one was unknown.
bool parse_flags(const char* flags, CategoryMask& mask) {
  bool all_known = true;
  const char* p = flags;
  while (*p != '\0') {
    while (is_separator(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !is_separator(*p)) ++p;
    size_t length = static_cast<size_t>(p - start);
    if (length == 0) continue;
    bool known = false;
    for (const CategoryName& entry : kCategoryNames) {
      if (std::strlen(entry.name) == length && strncasecmp(entry.name, start, length) == 0) {
        mask |= bit(entry.category);
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr, "%s: unknown log category \"%.*s\" ignored\n", program_name(),
                   static_cast<int>(length), start);
      all_known = false;
    }
  }
  return all_known;
}

// Room for "MM/DD/YY HH:MM:SS " with some to spare.
constexpr size_t kStampBufferBytes = 32;
// Most messages fit here and are formatted once; a longer one is formatted
// again into a string of its own size.
constexpr size_t kShortMessageBytes = 512;
// A line that ends the process is cut to this length, newline included.
constexpr size_t kFatalLineBytes = 1024;

// Writes "MM/DD/YY HH:MM:SS " for now into `stamp`; returns its length.
size_t format_stamp(char* stamp, size_t size) {
  time_t now = std::time(nullptr);
  struct tm local;
  return std::strftime(stamp, size, "%m/%d/%y %H:%M:%S ", localtime_r(&now, &local));
}

// "MM/DD/YY HH:MM:SS " followed by the message and a newline.
std::string format_line(const char* format, va_list args) {
  char stamp[kStampBufferBytes];
  std::string line(stamp, format_stamp(stamp, sizeof stamp));

  char buffer[kShortMessageBytes];
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (needed < 0) return line + "tarvok_debug: unformattable log message\n";
  if (static_cast<size_t>(needed) < sizeof buffer) {
    line.append(buffer, static_cast<size_t>(needed));
  } else {
    size_t offset = line.size();
    line.resize(offset + static_cast<size_t>(needed) + 1);
    std::vsnprintf(line.data() + offset, static_cast<size_t>(needed) + 1, format, args);
    line.resize(offset + static_cast<size_t>(needed));
  }
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

// `line` cut to at most kOnErrorMaxLineBytes, keeping its head and its end.
std::string cut_for_on_error_buffer(const std::string& line) {
  if (line.size() <= kOnErrorMaxLineBytes) return line;
  std::string cut = line.substr(0, kOnErrorKeptHeadBytes);
  cut += kOnErrorCutMarker;
  cut.append(line, line.size() - kOnErrorKeptTailBytes, kOnErrorKeptTailBytes);
  return cut;
}

void keep_on_error_line(const std::string& line) {
  std::deque<std::string>& lines = *state.on_error_lines;
  if (lines.size() == kOnErrorMaxLines) lines.pop_front();
  lines.push_back(cut_for_on_error_buffer(line));
}

void dump_on_error_buffer_at_exit() {
  std::lock_guard<std::mutex> lock(state_mutex);
  if (state.errors_logged == 0 || state.dump_stream == nullptr || state.on_error_lines == nullptr)
    return;
  // Whatever the program printed comes first, even through a pipe.
  std::fflush(stdout);
  std::fprintf(state.dump_stream, "---- %s on-error log: begin ----\n", program_name());
  for (const std::string& line : *state.on_error_lines)
    std::fwrite(line.data(), 1, line.size(), state.dump_stream);
  std::fprintf(state.dump_stream, "---- %s on-error log: end ----\n", program_name());
  std::fflush(state.dump_stream);
}

void close_tool_log() {
  if (state.tool_log_owned) std::fclose(state.tool_log);
  state.tool_log = nullptr;
  state.tool_log_owned = false;
}

}  // namespace

namespace {

// Where a line of `category` goes now; the state's lock is held.
struct Destinations {
  bool tool_log, on_error, standard_error;
  bool any() const { return tool_log || on_error || standard_error; }
};
Destinations destinations_of(DebugCategory category) {
  const CategoryMask mask = bit(category);
  return {state.tool_log != nullptr && (state.tool_mask & mask) != 0,
          state.on_error_lines != nullptr && (state.on_error_mask & mask) != 0,
          !state.configured && (category == D_ALWAYS || category == D_ERROR)};
}

}  // namespace

bool dprintf_would_write(DebugCategory category) {
  std::lock_guard<std::mutex> lock(state_mutex);
  return destinations_of(category).any();
}

void dprintf(DebugCategory category, const char* format, ...) {
  std::lock_guard<std::mutex> lock(state_mutex);
  if (category == D_ERROR) ++state.errors_logged;
  const Destinations to = destinations_of(category);
  if (!to.any()) return;

  va_list args;
  va_start(args, format);
  std::string line = format_line(format, args);
  va_end(args);

  if (to.tool_log) {
    std::fwrite(line.data(), 1, line.size(), state.tool_log);
    std::fflush(state.tool_log);
  }
  if (to.standard_error) std::fwrite(line.data(), 1, line.size(), stderr);
  if (to.on_error) keep_on_error_line(line);
}

void dprintf_fatal(const char* format, ...) {
  // Formatted without allocating: the process may be ending for want of memory.
  char line[kFatalLineBytes];
  size_t length = format_stamp(line, sizeof line);
  va_list args;
  va_start(args, format);
  int needed = std::vsnprintf(line + length, sizeof line - length, format, args);
  va_end(args);
  length = needed < 0 ? length : std::min(length + static_cast<size_t>(needed), sizeof line - 1);
  if (length == 0 || line[length - 1] != '\n') line[length++] = '\n';
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (state.tool_log != nullptr) {
      std::fwrite(line, 1, length, state.tool_log);
      std::fflush(state.tool_log);
    }
    if (state.tool_log != stderr) std::fwrite(line, 1, length, stderr);
  }
  std::abort();
}

int dprintf_config_tool(const char* /*subsystem*/, const char* flags, const char* filename) {
  CategoryMask mask = bit(D_ALWAYS);
  bool flags_ok = true;
  if (flags == nullptr) {
    mask |= bit(D_ERROR);
  } else {
    flags_ok = parse_flags(flags, mask);
  }

  FILE* log = stderr;
  bool opened = false;
  if (filename != nullptr) {
    FILE* file = std::fopen(filename, "a");
    if (file != nullptr) {
      log = file;
      opened = true;
    } else {
      std::fprintf(stderr, "%s: cannot open log file %s: %s; logging to standard error\n",
                   program_name(), filename, std::strerror(errno));
    }
  }

  std::lock_guard<std::mutex> lock(state_mutex);
  close_tool_log();
  state.configured = true;
  state.tool_log = log;
  state.tool_log_owned = opened;
  state.tool_mask = mask;
  return flags_ok && (filename == nullptr || opened) ? 0 : -1;
}

int dprintf_config_tool_on_error(const char* flags) {
  CategoryMask mask = 0;
  bool flags_ok = true;
  if (flags == nullptr) {
    mask = bit(D_ERROR);
  } else {
    flags_ok = parse_flags(flags, mask);
  }
  std::lock_guard<std::mutex> lock(state_mutex);
  state.configured = true;
  state.on_error_mask = mask;
  // Never freed: the exit handler may still need it after main returns.
  if (state.on_error_lines == nullptr) state.on_error_lines = new std::deque<std::string>();
  return flags_ok ? 0 : -1;
}

FILE* dprintf_OnExitDumpOnErrorBuffer(FILE* stream) {
  std::lock_guard<std::mutex> lock(state_mutex);
  state.dump_stream = stream;
  if (!state.dump_registered)
    state.dump_registered = std::atexit(dump_on_error_buffer_at_exit) == 0;
  return stream;
}

size_t dprintf_error_count_for_testing() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return state.errors_logged;
}

void dprintf_reset_for_testing() {
  std::lock_guard<std::mutex> lock(state_mutex);
  close_tool_log();
  delete state.on_error_lines;
  bool dump_registered = state.dump_registered;
  state = LogState();
  state.dump_registered = dump_registered;
}

std::vector<std::string> dprintf_on_error_lines_for_testing() {
  std::lock_guard<std::mutex> lock(state_mutex);
  if (state.on_error_lines == nullptr) return {};
  return std::vector<std::string>(state.on_error_lines->begin(), state.on_error_lines->end());
}
