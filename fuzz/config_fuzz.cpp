// Fuzz target for the configuration reader: the input is the whole file.
// Checked against a reference model of the file syntax:
//  - a file without a malformed line is accepted, and every NAME = value
//    line can be read back with param(), whatever the letter case of the
//    name asked for, the last assignment winning;
//  - otherwise the read fails, one D_ERROR names the first malformed line's
//    number, and the values of the previous good read stay;
// and, through the sanitizers and libFuzzer's leak check, that no input
// crashes it or leaks.
#include <stdlib.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tarvok/tarvok_config.h"
#include "tarvok/tarvok_debug.h"

namespace {

using fuzz_support::escaped;
using fuzz_support::fail;

// In-memory files, made once per process.
struct Files {
  fuzz_support::MemoryFile config;    // the fuzzed configuration
  fuzz_support::MemoryFile baseline;  // a good configuration read before each input
  fuzz_support::MemoryFile log;       // where D_ERROR lines go
};

Files& files() {
  static Files* made = [] {
    auto* f = new Files;
    f->baseline.replace("FUZZ_BASELINE = kept\n");
    return f;
  }();
  return *made;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What the model makes of a file: the settings (keyed by lower-case name)
// and the number of the first malformed line, if there is one.
struct ModelResult {
  std::map<std::string, std::string> settings;
  std::optional<long> bad_line;
};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One line, without its newline. False when malformed.
bool model_line(std::string_view line, ModelResult& result) {
  // A NUL cannot be part of a name or a value.
  if (line.find('\0') != std::string_view::npos) return false;
  if (line.size() > TARVOK_CONFIG_MAX_LINE_BYTES) return false;
  size_t p = 0;
  while (p < line.size() && is_space(line[p])) ++p;
  if (p == line.size() || line[p] == '#') return true;
  if (!is_letter(line[p]) && line[p] != '_') return false;
  size_t name_begin = p;
  while (p < line.size() &&
         (is_letter(line[p]) || is_digit(line[p]) || line[p] == '_' || line[p] == '.'))
    ++p;
  std::string name(line.substr(name_begin, p - name_begin));
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  if (p == line.size() || line[p] != '=') return false;
  size_t value_begin = p + 1, value_end = line.size();
  while (value_begin < value_end && is_space(line[value_begin])) ++value_begin;
  while (value_end > value_begin && is_space(line[value_end - 1])) --value_end;
  result.settings[lower(name)] = std::string(line.substr(value_begin, value_end - value_begin));
  return true;
}

ModelResult model_file(std::string_view text) {
  ModelResult result;
  long number = 1;
  for (size_t begin = 0; begin < text.size(); ++number) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    if (!model_line(text.substr(begin, end - begin), result)) {
      result.bad_line = number;
      return result;
    }
    begin = end + 1;
  }
  return result;
}

// Reads `path` as the configuration, with D_ERROR lines going to an empty log.
bool read_config(const std::string& path) {
  files().log.replace("");
  setenv("TARVOK_CONFIG", path.c_str(), 1);
  return config();
}

void check_accepted(const ModelResult& model, const std::function<std::string()>& what) {
  for (const auto& [name, value] : model.settings) {
    for (const std::string& asked : {name, upper(name)}) {
      const char* got = param(asked.c_str());
      FUZZ_CHECK(got != nullptr && value == got, "param(\"" + escaped(asked) + "\") gave " +
                                                     (got ? "\"" + escaped(got) + "\"" : "null") +
                                                     ", not \"" + escaped(value) + "\", " + what());
    }
  }
  if (model.settings.count("fuzz_baseline") == 0)
    FUZZ_CHECK(param("FUZZ_BASELINE") == nullptr,
               "a value of the previous read survived, " + what());
}

void check_rejected(const ModelResult& model, const std::function<std::string()>& what) {
  std::string log = files().log.contents();
  // The wording may change; the line number and the file may not.
  static const std::regex line_number(R"(line (\d+)\b)");
  std::smatch found;
  FUZZ_CHECK(std::regex_search(log, found, line_number) && std::stol(found[1]) == *model.bad_line &&
                 log.find(files().config.path()) != std::string::npos,
             "the error does not name line " + std::to_string(*model.bad_line) + " of " +
                 files().config.path() + ": \"" + escaped(log) + "\", " + what());
  const char* kept = param("FUZZ_BASELINE");
  FUZZ_CHECK(kept != nullptr && std::string_view(kept) == "kept",
             "a failed read lost the previous values, " + what());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dprintf_config_tool("FUZZ", "D_ERROR", files().log.path().c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto what = [&] { return "file \"" + escaped(text) + "\""; };
  FUZZ_CHECK(read_config(files().baseline.path()), "the baseline configuration was not read");

  files().config.replace(text);
  ModelResult model = model_file(text);
  bool accepted = read_config(files().config.path());
  FUZZ_CHECK(accepted == !model.bad_line.has_value(),
             std::string(accepted ? "accepted" : "rejected") + " against the model, " + what());
  if (accepted)
    check_accepted(model, what);
  else
    check_rejected(model, what);
  return 0;
}
