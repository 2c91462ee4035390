// Fuzz target for the option matchers, checked against a reference model
// written from their documented rule: one or two '-', then a leading part of
// the option word at least the minimum long and no longer than the word,
// letter case significant; the colon matcher also takes ':' and any text.
//
// Input: one byte for the minimum (its value mod 16, minus 1, so -1..14),
// then the option word, a NUL, and the argument (up to the next NUL). With
// no NUL the argument is null.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tarvok/match_prefix.h"

namespace {

using fuzz_support::escaped;

// Where the model says the argument matches: nullopt for no match, else the
// offset of the ':' (or npos when there is no colon part).
std::optional<size_t> model_match(std::string_view arg, std::string_view word, int min_chars,
                                  bool colon_allowed) {
  size_t dashes = 0;
  while (dashes < arg.size() && dashes < 2 && arg[dashes] == '-') ++dashes;
  if (dashes == 0) return std::nullopt;
  std::string_view rest = arg.substr(dashes);
  size_t colon = colon_allowed ? rest.find(':') : std::string_view::npos;
  std::string_view part = rest.substr(0, colon);
  bool is_leading_part = part.size() <= word.size() && word.substr(0, part.size()) == part;
  if (!is_leading_part || static_cast<int>(part.size()) < min_chars) return std::nullopt;
  return colon == std::string_view::npos ? colon : dashes + colon;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int min_chars = data[0] % 16 - 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nul = rest.find('\0');
  std::string word(rest.substr(0, nul));
  std::optional<std::string> arg;
  if (nul != std::string_view::npos) {
    std::string_view after = rest.substr(nul + 1);
    arg = std::string(after.substr(0, after.find('\0')));
  }
  const char* arg_text = arg ? arg->c_str() : nullptr;
  auto what = [&] {
    return "word \"" + escaped(word) + "\" min " + std::to_string(min_chars) + " arg " +
           (arg ? "\"" + escaped(*arg) + "\"" : "(null)");
  };

  bool plain_expected = arg && model_match(*arg, word, min_chars, false).has_value();
  FUZZ_CHECK(is_dash_arg_prefix(arg_text, word.c_str(), min_chars) == plain_expected,
             "is_dash_arg_prefix disagrees with the model for " + what());

  std::optional<size_t> colon_expected;
  if (arg) colon_expected = model_match(*arg, word, min_chars, true);
  const char* colon = "stale";
  bool matched = is_dash_arg_colon_prefix(arg_text, word.c_str(), &colon, min_chars);
  FUZZ_CHECK(matched == colon_expected.has_value(),
             "is_dash_arg_colon_prefix disagrees with the model for " + what());
  const char* colon_wanted =
      colon_expected && *colon_expected != std::string::npos ? arg_text + *colon_expected : nullptr;
  FUZZ_CHECK(colon == colon_wanted,
             "is_dash_arg_colon_prefix reports the wrong colon for " + what());
  FUZZ_CHECK(is_dash_arg_colon_prefix(arg_text, word.c_str(), nullptr, min_chars) == matched,
             "is_dash_arg_colon_prefix answers differently without an out-parameter for " + what());
  // Null words never match.
  FUZZ_CHECK(!is_dash_arg_prefix(arg_text, nullptr, min_chars) &&
                 !is_dash_arg_colon_prefix(arg_text, nullptr, &colon, min_chars) &&
                 colon == nullptr,
             "a null word matched for " + what());
  return 0;
}
