// Reading the Tarvok configuration file and looking up its values.
#include "tarvok/tarvok_config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "file_kind.h"
#include "tarvok/tarvok_debug.h"
#include "unique_fd.h"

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

void report_malformed_line(const char* path, long line_number, const char* reason) {
  dprintf(D_ERROR, "tarvok_config: configuration error in %s, line %ld: %s", path, line_number,
          reason);
}

// How LineReader::next ended.
enum class LineRead {
  kLine,     // a line was read
  kEnd,      // the end of the file, no line left
  kTooLong,  // the line goes on past TARVOK_CONFIG_MAX_LINE_BYTES
  kError,    // the file could not be read; errno says why
};

// Reads a file line by line, a block at a time, holding no more than one
// block and one line of at most the bound: a file with no end of line in
// sight (a huge sparse file, a file of /proc) is never held whole.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line in `line`, without its newline.
  LineRead next(std::string& line) {
    line.clear();
    for (;;) {
      if (begin_ == end_) {
        ssize_t filled = fill();
        if (filled < 0) return LineRead::kError;
        if (filled == 0) return line.empty() ? LineRead::kEnd : LineRead::kLine;
      }
      const char* start = block_ + begin_;
      const char* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      size_t length = newline != nullptr ? static_cast<size_t>(newline - start) : end_ - begin_;
      if (line.size() + length > TARVOK_CONFIG_MAX_LINE_BYTES) return LineRead::kTooLong;
      line.append(start, length);
      begin_ += length;
      if (newline != nullptr) {
        ++begin_;
        return LineRead::kLine;
      }
    }
  }

 private:
  static constexpr size_t kBlockBytes = 16 * 1024;

  // Reads the next block. Returns its size, 0 at the end of the file, or -1
  // when the file cannot be read (errno says why).
  ssize_t fill() {
    ssize_t filled;
    do filled = read(fd_, block_, sizeof block_);
    while (filled < 0 && errno == EINTR);
    begin_ = 0;
    end_ = filled > 0 ? static_cast<size_t>(filled) : 0;
    return filled;
  }

  int fd_;
  char block_[kBlockBytes];
  size_t begin_ = 0;  // the first byte of block_ not yet taken
  size_t end_ = 0;    // the end of what block_ holds
};

// `line_number` is 0 when the failure came before the first line.
void report_read_error(const char* path, long line_number, int error) {
  if (line_number > 0)
    dprintf(D_ERROR, "tarvok_config: cannot read configuration file %s at line %ld: %s", path,
            line_number, std::strerror(error));
  else
    dprintf(D_ERROR, "tarvok_config: cannot read configuration file %s: %s", path,
            std::strerror(error));
}

// Reads every line of `reader` into `settings`, keeping the number of the
// line being read in `line_number`. On a malformed line or a read error logs
// it and returns false; `settings` may then hold part of the file.
bool parse_file(LineReader& reader, const char* path, Settings& settings, long& line_number) {
  std::string line;
  for (line_number = 1;; ++line_number) {
    switch (reader.next(line)) {
      case LineRead::kLine: break;
      case LineRead::kEnd: return true;
      case LineRead::kTooLong:
        report_malformed_line(
            path, line_number,
            ("line longer than " + std::to_string(TARVOK_CONFIG_MAX_LINE_BYTES) + " bytes")
                .c_str());
        return false;
      case LineRead::kError: report_read_error(path, line_number, errno); return false;
    }
    // The parser would take a NUL for the end of the line and drop the rest.
    if (std::memchr(line.data(), '\0', line.size()) != nullptr) {
      report_malformed_line(path, line_number, "NUL byte in the line");
      return false;
    }
    if (!parse_line(line.c_str(), settings)) {
      report_malformed_line(path, line_number, "expected NAME = value");
      return false;
    }
  }
}

// Whether the open configuration file `fd` is a regular file. Anything else
// is refused, since a FIFO may block for ever and a device may be read
// without end: logs why and returns false.
bool is_regular_file(int fd, const char* path) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    dprintf(D_ERROR, "tarvok_config: cannot stat configuration file %s: %s", path,
            std::strerror(errno));
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  dprintf(D_ERROR, "tarvok_config: configuration file %s is %s, not a regular file", path,
          file_kind_name(st.st_mode));
  return false;
}

// The old settings go only once the new ones are in place.
void replace_settings(Settings settings) {
  Settings* replacement = new Settings(std::move(settings));
  delete current_settings;
  current_settings = replacement;
}

// config() but for running out of memory, which throws std::bad_alloc out of
// here. Keeps the number of the line being read in `line_number`.
bool read_config_file(const char* path, long& line_number) {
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
  // Closed on every way out of the read, running out of memory included.
  UniqueFd file(fd);
  if (!is_regular_file(file.get(), path)) return false;
  LineReader reader(file.get());
  Settings settings;
  if (!parse_file(reader, path, settings, line_number)) return false;
  replace_settings(std::move(settings));
  return true;
}

}  // namespace

bool config_continue_if_no_config(bool continue_if_missing) {
  bool previous = continue_if_no_config;
  continue_if_no_config = continue_if_missing;
  return previous;
}

bool config() {
  const char* path = config_file_path();
  long line_number = 0;
  try {
    return read_config_file(path, line_number);
  } catch (const std::bad_alloc&) {
    // Running out of memory is a read error like any other. What the read
    // held has been freed by now, which leaves room for the report.
    report_read_error(path, line_number, ENOMEM);
    return false;
  }
}

const char* param(const char* name) {
  if (current_settings == nullptr || name == nullptr) return nullptr;
  // The last assignment of a name wins.
  for (auto it = current_settings->rbegin(); it != current_settings->rend(); ++it)
    if (strcasecmp(it->first.c_str(), name) == 0) return it->second.c_str();
  return nullptr;
}
