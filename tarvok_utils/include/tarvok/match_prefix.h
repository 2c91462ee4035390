// Matching of command-line option words that may be shortened.
#ifndef TARVOK_UTILS_MATCH_PREFIX_H
#define TARVOK_UTILS_MATCH_PREFIX_H

// True when `arg` names the option `word`: one or two '-' followed by a
// leading part of `word` that is at least `min_chars` characters long and no
// longer than `word` itself. Letter case matters. So with word "help" and
// min_chars 1: "-h", "-hel", "-help" and "--help" match; "-", "-helpx",
// "-H" and "-help:" do not. A null `arg` or `word` never matches.
bool is_dash_arg_prefix(const char* arg, const char* word, int min_chars);

// As is_dash_arg_prefix, but the option may also be followed by ':' and any
// text, including none ("-debug:", "-debug:D_FULLDEBUG"). On a match
// `*colon` is set to the position of that ':' inside `arg`, or to null when
// the argument has no colon part; when there is no match it is set to null.
// `colon` may be null when the caller does not want the position.
bool is_dash_arg_colon_prefix(const char* arg, const char* word, const char** colon, int min_chars);

#endif
