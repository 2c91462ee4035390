// Matching of command-line option words that may be shortened.
#include "tarvok/match_prefix.h"

namespace {

// Skips the leading "-" or "--" of an option; null when there is none.
const char* after_dashes(const char* arg) {
  if (arg == nullptr || arg[0] != '-') return nullptr;
  return arg[1] == '-' ? arg + 2 : arg + 1;
}

// Length of the leading part of `text` that agrees with `word`, stopping at
// the end of either or at `stop` in `text`.
int common_prefix_length(const char* text, const char* word, char stop) {
  int n = 0;
  while (text[n] != '\0' && text[n] != stop && word[n] != '\0' && text[n] == word[n]) ++n;
  return n;
}

// Matches the part after the dashes against `word`; returns where the match
// ended in `text`, or null when `text` is not a long enough leading part of
// `word` up to `stop` (or the end).
const char* match_word(const char* text, const char* word, char stop, int min_chars) {
  if (text == nullptr || word == nullptr) return nullptr;
  int n = common_prefix_length(text, word, stop);
  bool text_ended = text[n] == '\0' || text[n] == stop;
  if (!text_ended || n < min_chars) return nullptr;
  return text + n;
}

}  // namespace

bool is_dash_arg_prefix(const char* arg, const char* word, int min_chars) {
  const char* end = match_word(after_dashes(arg), word, '\0', min_chars);
  return end != nullptr;
}

bool is_dash_arg_colon_prefix(const char* arg, const char* word, const char** colon,
                              int min_chars) {
  const char* end = match_word(after_dashes(arg), word, ':', min_chars);
  if (colon != nullptr) *colon = (end != nullptr && *end == ':') ? end : nullptr;
  return end != nullptr;
}
