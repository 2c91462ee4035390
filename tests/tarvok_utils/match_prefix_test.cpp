// Option-word matching: every length of each option word, colon forms,
// doubled dashes and the words that must not match.
#include "tarvok/match_prefix.h"

#include <gtest/gtest.h>

namespace {

// One call of the prefix matcher with the answer it must give. The test below runs each row on its
// own, and either string may be null, in which case the expected answer is no match.
struct PrefixCase {
  const char* arg;
  const char* word;
  // Fewest characters of the word that must follow the dashes, which do not count themselves: with
  // 3, "-de" and "--de" fail while "-deb" and "--deb" match.
  int min_chars;
  bool matches;
};

// The options of the hard-link tool, at every length from too short to too long.
constexpr PrefixCase kPrefixCases[] = {
    {"-", "help", 1, false},
    {"-h", "help", 1, true},
    {"-he", "help", 1, true},
    {"-hel", "help", 1, true},
    {"-help", "help", 1, true},
    {"-helpx", "help", 1, false},
    {"-help:", "help", 1, false},
    {"-help:x", "help", 1, false},
    {"--help", "help", 1, true},
    {"--h", "help", 1, true},
    {"--", "help", 1, false},
    {"---help", "help", 1, false},
    {"help", "help", 1, false},
    {"-H", "help", 1, false},
    {"-Help", "help", 1, false},
    {"-hp", "help", 1, false},
    {"-x", "help", 1, false},
    {"-d", "debug", 3, false},
    {"-de", "debug", 3, false},
    {"-deb", "debug", 3, true},
    {"-debu", "debug", 3, true},
    {"-debug", "debug", 3, true},
    {"-debugx", "debug", 3, false},
    {"--de", "debug", 3, false},
    {"--deb", "debug", 3, true},
    {"-v", "verbose", 1, true},
    {"-verb", "verbose", 1, true},
    {"-verbose", "verbose", 1, true},
    {"-verbosely", "verbose", 1, false},
    {"-vx", "verbose", 1, false},
    {"", "help", 1, false},
    {nullptr, "help", 1, false},
    {"-help", nullptr, 1, false},
};

TEST(IsDashArgPrefix, MatchesLeadingPartsOfTheWordOnly) {
  for (const PrefixCase& c : kPrefixCases) {
    // A failed expectation reports the same source line for every row, so the trace says which row
    // it was.
    SCOPED_TRACE(testing::Message() << "arg=" << (c.arg ? c.arg : "(null)") << " word="
                                    << (c.word ? c.word : "(null)") << " min=" << c.min_chars);
    EXPECT_EQ(is_dash_arg_prefix(c.arg, c.word, c.min_chars), c.matches);
  }
}

// Here the name ends at the colon and the text after it is free, so the minimum applies to the
// part before it: with 3, "-deb:D_ERROR" matches and "-de:D_ERROR" does not.
struct ColonCase {
  const char* arg;
  const char* word;
  int min_chars;
  bool matches;
  // Offset of the ':' that the matcher reports, or -1 for none.
  int colon_offset;
};

// Offsets count from the start of the argument, dashes included: in "--verbose:x" two dashes and
// seven letters put the colon at 9. The first colon counts, so "-v:x:y" gives 2. An argument that
// does not match reports none even if it holds one, as "-verbosex:" does.
constexpr ColonCase kColonCases[] = {
    {"-v", "verbose", 1, true, -1},
    {"-verbose", "verbose", 1, true, -1},
    {"-verbose:", "verbose", 1, true, 8},
    {"-verbose:anything at all", "verbose", 1, true, 8},
    {"-v:", "verbose", 1, true, 2},
    {"-v:x:y", "verbose", 1, true, 2},
    {"--verbose:x", "verbose", 1, true, 9},
    {"-:", "verbose", 1, false, -1},
    {"-verbosex:", "verbose", 1, false, -1},
    {"-deb", "debug", 3, true, -1},
    {"-debug", "debug", 3, true, -1},
    {"-debug:", "debug", 3, true, 6},
    {"-debug:D_FULLDEBUG", "debug", 3, true, 6},
    {"-deb:D_ERROR", "debug", 3, true, 4},
    {"-de:D_ERROR", "debug", 3, false, -1},
    {"-d", "debug", 3, false, -1},
    {"-Debug", "debug", 3, false, -1},
    {"debug:", "debug", 3, false, -1},
    {"-", "debug", 3, false, -1},
    {nullptr, "debug", 3, false, -1},
};

TEST(IsDashArgColonPrefix, MatchesWithOrWithoutAColonPartAndReportsTheColon) {
  for (const ColonCase& c : kColonCases) {
    SCOPED_TRACE(testing::Message() << "arg=" << (c.arg ? c.arg : "(null)") << " word=" << c.word
                                    << " min=" << c.min_chars);
    // Start from a value that neither outcome would leave behind.
    const char* colon = "stale";
    EXPECT_EQ(is_dash_arg_colon_prefix(c.arg, c.word, &colon, c.min_chars), c.matches);
    // Covers refused arguments and matches without a colon alike: both must overwrite the starting
    // value with null.
    if (c.colon_offset < 0) {
      EXPECT_EQ(colon, nullptr);
    } else {
      // Compares addresses, not text: the result must point into the argument itself. A row with a
      // null argument therefore needs offset -1.
      EXPECT_EQ(colon, c.arg + c.colon_offset);
    }
  }
}

TEST(IsDashArgColonPrefix, AcceptsANullOutParameter) {
  // This argument has a colon to report, so the matcher must skip the store when given no place
  // for it.
  EXPECT_TRUE(is_dash_arg_colon_prefix("-debug:x", "debug", nullptr, 3));
  EXPECT_FALSE(is_dash_arg_colon_prefix("-de", "debug", nullptr, 3));
}

}  // namespace
