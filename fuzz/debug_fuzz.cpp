// Fuzz target for the tool logging. Checked against a reference model:
//  - flags texts: which categories reach the tool log and the on-error
//    buffer, and that an unknown name is reported (return -1 and a report on
//    standard error) while a text of known names is silent;
//  - the exact text of every line in the tool log, long lines included: a
//    time stamp, the message, one newline;
//  - the on-error buffer: the most recent lines only, at most its line
//    count, short lines whole and long lines cut to its bound;
//  - with nothing configured, D_ALWAYS and D_ERROR lines on standard error.
//
// Input: a mode byte, then NUL-separated fields: the tool log's flags text,
// the on-error flags text, then one field per message, whose first byte
// picks the category (bits 0-1, taken mod 3) and how many times it is logged
// (bits 2-7, plus one; all messages together at most kMaxLines lines) and
// whose remaining bytes are the text. Mode bits:
// 1 sets up the tool log, 2 passes it null flags; 4 sets up the on-error
// buffer, 8 passes it null flags.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tarvok/tarvok_debug.h"
#include "tarvok_debug_testing.h"

namespace {

using fuzz_support::Capture;
using fuzz_support::escaped;

// The on-error buffer's documented bounds.
constexpr size_t kOnErrorLines = 256;
constexpr size_t kOnErrorLineBytes = 1024;
// A longer line keeps this many leading bytes, the marker, and its end.
constexpr size_t kOnErrorHeadBytes = 512;
constexpr std::string_view kCutMarker = "...";
// Enough lines to overflow the on-error buffer, few enough to stay fast.
constexpr int kMaxLines = kOnErrorLines + 16;
// "MM/DD/YY HH:MM:SS " before every message.
constexpr size_t kStampLength = 18;

fuzz_support::MemoryFile& log_file() {
  static auto* file = new fuzz_support::MemoryFile;
  return *file;
}

using Mask = unsigned;
constexpr Mask bit(DebugCategory category) { return 1u << category; }

struct Flags {
  Mask mask = 0;
  bool all_known = true;
};

// The model of a flags text: names separated by blanks, tabs, commas or
// '|', letter case ignored.
Flags model_flags(std::string_view text) {
  Flags flags;
  size_t p = 0;
  while (p < text.size()) {
    size_t end = text.find_first_of(" \t,|", p);
    if (end == std::string_view::npos) end = text.size();
    std::string name(text.substr(p, end - p));
    p = end + 1;
    if (name.empty()) continue;
    if (strcasecmp(name.c_str(), "D_ALWAYS") == 0)
      flags.mask |= bit(D_ALWAYS);
    else if (strcasecmp(name.c_str(), "D_ERROR") == 0)
      flags.mask |= bit(D_ERROR);
    else if (strcasecmp(name.c_str(), "D_FULLDEBUG") == 0)
      flags.mask |= bit(D_FULLDEBUG);
    else
      flags.all_known = false;
  }
  return flags;
}

bool is_stamp(std::string_view text) {
  static constexpr char kShape[] = "dd/dd/dd dd:dd:dd ";
  if (text.size() < kStampLength) return false;
  for (size_t i = 0; i < kStampLength; ++i) {
    bool ok = kShape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// The message part of a logged line: the text and exactly one newline.
std::string line_body(const std::string& text) {
  return !text.empty() && text.back() == '\n' ? text : text + "\n";
}

// `log` must be exactly the lines with these bodies, each after a stamp.
void check_lines(std::string_view log, const std::vector<std::string>& bodies,
                 const std::string& where) {
  size_t p = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto at = [&] {
      return where + ", line " + std::to_string(i + 1) + " of " + std::to_string(bodies.size());
    };
    FUZZ_CHECK(is_stamp(log.substr(p)),
               "no time stamp in " + at() + ": \"" + escaped(log.substr(p, 40)) + "\"");
    p += kStampLength;
    FUZZ_CHECK(log.substr(p, bodies[i].size()) == bodies[i],
               "wrong text in " + at() + ": \"" + escaped(log.substr(p, bodies[i].size())) +
                   "\", not \"" + escaped(bodies[i]) + "\"");
    p += bodies[i].size();
  }
  FUZZ_CHECK(p == log.size(), where + " has more than its " + std::to_string(bodies.size()) +
                                  " lines: \"" + escaped(log.substr(p, 80)) + "\"");
}

// A kept on-error line against the line that was logged: whole when within
// the bound; otherwise exactly the bound, as its first kOnErrorHeadBytes
// (time stamp included), the cut marker and its last bytes, so that both what
// was being done and the reason at the end survive.
void check_kept(const std::string& kept, const std::string& body, const std::string& where) {
  size_t full_length = kStampLength + body.size();
  if (full_length <= kOnErrorLineBytes) {
    check_lines(kept, {body}, where);
    return;
  }
  FUZZ_CHECK(kept.size() == kOnErrorLineBytes,
             where + " was not cut to the bound: " + std::to_string(kept.size()) + " bytes");
  constexpr size_t kHeadBody = kOnErrorHeadBytes - kStampLength;
  constexpr size_t kTail = kOnErrorLineBytes - kOnErrorHeadBytes - kCutMarker.size();
  bool keeps_head =
      is_stamp(kept) && kept.compare(kStampLength, kHeadBody, body, 0, kHeadBody) == 0;
  bool marks_cut = kept.compare(kOnErrorHeadBytes, kCutMarker.size(), kCutMarker) == 0;
  bool keeps_end = kept.compare(kept.size() - kTail, kTail, body, body.size() - kTail) == 0;
  FUZZ_CHECK(
      keeps_head && marks_cut && keeps_end,
      where + " is not its head, \"...\" and its end: \"" + escaped(kept.substr(0, 60)) + "...\"");
}

struct Message {
  DebugCategory category;
  int repeat;
  std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::keep_sanitizer_reports_visible();
  log_file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::vector<std::string> fields = fuzz_support::split_at_nul(data + 1, size - 1);
  fields.resize(std::max<size_t>(fields.size(), 2));
  bool tool_log = mode & 1, tool_flags_null = mode & 2;
  bool on_error = mode & 4, on_error_flags_null = mode & 8;
  std::vector<Message> messages;
  int lines = 0;
  for (size_t i = 2; i < fields.size() && lines < kMaxLines; ++i) {
    if (fields[i].empty()) continue;
    auto selector = static_cast<uint8_t>(fields[i][0]);
    int repeat = std::min(selector / 4 + 1, kMaxLines - lines);
    messages.push_back({static_cast<DebugCategory>(selector % 4 % 3), repeat, fields[i].substr(1)});
    lines += repeat;
  }

  dprintf_reset_for_testing();
  log_file().replace("");

  // Set-up, with the model's view of each flags text.
  Flags tool{bit(D_ALWAYS) | bit(D_ERROR)}, kept{bit(D_ERROR)};
  Capture reports(STDERR_FILENO);
  int tool_status = 0, on_error_status = 0;
  if (tool_log) {
    if (!tool_flags_null) {
      tool = model_flags(fields[0]);
      tool.mask |= bit(D_ALWAYS);  // always written to a tool log
    }
    tool_status = dprintf_config_tool("FUZZ", tool_flags_null ? nullptr : fields[0].c_str(),
                                      log_file().path().c_str());
  }
  if (on_error) {
    if (!on_error_flags_null) kept = model_flags(fields[1]);
    on_error_status =
        dprintf_config_tool_on_error(on_error_flags_null ? nullptr : fields[1].c_str());
  }
  std::string report = reports.take();
  FUZZ_CHECK(tool_status == (!tool_log || tool.all_known ? 0 : -1),
             "dprintf_config_tool returned " + std::to_string(tool_status) + " for \"" +
                 escaped(fields[0]) + "\"");
  FUZZ_CHECK(on_error_status == (!on_error || kept.all_known ? 0 : -1),
             "dprintf_config_tool_on_error returned " + std::to_string(on_error_status) +
                 " for \"" + escaped(fields[1]) + "\"");
  bool any_unknown = (tool_log && !tool.all_known) || (on_error && !kept.all_known);
  FUZZ_CHECK(report.empty() != any_unknown, "unknown names reported as \"" + escaped(report) +
                                                "\" for \"" + escaped(fields[0]) + "\" and \"" +
                                                escaped(fields[1]) + "\"");

  // The lines, and where the model sends them.
  std::vector<std::string> to_tool_log, to_stderr;
  std::deque<std::string> to_buffer;
  Capture default_log(STDERR_FILENO);
  for (const Message& m : messages) {
    for (int i = 0; i < m.repeat; ++i) dprintf(m.category, "%s", m.text.c_str());
    std::string body = line_body(m.text);
    for (int i = 0; i < m.repeat; ++i) {
      if (tool_log && (tool.mask & bit(m.category))) to_tool_log.push_back(body);
      if (on_error && (kept.mask & bit(m.category))) to_buffer.push_back(body);
      if (!tool_log && !on_error && m.category != D_FULLDEBUG) to_stderr.push_back(body);
      if (to_buffer.size() > kOnErrorLines) to_buffer.pop_front();
    }
  }
  std::string stderr_text = default_log.take();

  check_lines(log_file().contents(), to_tool_log, "the tool log");
  check_lines(stderr_text, to_stderr, "standard error");
  std::vector<std::string> buffer = dprintf_on_error_lines_for_testing();
  FUZZ_CHECK(buffer.size() == to_buffer.size(), "the on-error buffer holds " +
                                                    std::to_string(buffer.size()) + " lines, not " +
                                                    std::to_string(to_buffer.size()));
  for (size_t i = 0; i < buffer.size(); ++i)
    check_kept(buffer[i], to_buffer[i], "on-error line " + std::to_string(i + 1));
  return 0;
}
