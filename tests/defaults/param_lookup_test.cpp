// Shows that the defaults table is in the order that find_param_row's binary search needs.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#define PARAM_DECLARE_TABLES
#include "tarvok/param_info_tables.h"
#include "tarvok/param_lookup.h"

namespace tp = tarvok_params;

namespace {

const tp::key_value_pair* find(const std::string& key) {
  return tp::find_param_row(tp::defaults, tp::defaults_count, key.c_str());
}

std::string folded(std::string key) {
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return key;
}

TEST(ParamLookup, FindsEveryKeyOfTheTableAtItsOwnRow) {
  for (int i = 0; i < tp::defaults_count; ++i) {
    EXPECT_EQ(find(tp::defaults[i].key), &tp::defaults[i]) << tp::defaults[i].key;
  }
}

TEST(ParamLookup, IgnoresLetterCaseAsTheTableOrderDoes) {
  for (int i = 0; i < tp::defaults_count; ++i) {
    std::string lower = folded(tp::defaults[i].key);
    std::string upper = lower;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(find(lower), &tp::defaults[i]) << lower;
    EXPECT_EQ(find(upper), &tp::defaults[i]) << upper;
  }
}

// Keys that fall into every gap of the table, made from its own keys: each
// key with a character appended that no key holds ('!' sorts before every
// character a key may hold, so it falls between that key and the next), and
// each beginning of a key that is no key itself, letter case ignored; before
// the first row the empty key, after the last one a key beyond every letter.
TEST(ParamLookup, DoesNotFindKeysThatAreAbsent) {
  std::set<std::string> folded_keys;
  for (int i = 0; i < tp::defaults_count; ++i) folded_keys.insert(folded(tp::defaults[i].key));
  std::vector<std::string> absent = {"", "~"};
  for (int i = 0; i < tp::defaults_count; ++i) {
    const std::string key = tp::defaults[i].key;
    absent.push_back(key + "!");
    for (std::size_t length = 1; length < key.size(); ++length) {
      if (!folded_keys.count(folded(key.substr(0, length))))
        absent.push_back(key.substr(0, length));
    }
  }
  for (const std::string& key : absent) EXPECT_EQ(find(key), nullptr) << '"' << key << '"';
}

TEST(ParamLookup, ComparesLikeTheTableOrder) {
  struct Case {
    const char* left;
    const char* right;
    int sign;  // sign of compare_param_keys(left, right)
  };
  const Case cases[] = {
      {"ALL_DEBUG", "ALLOW_ADMIN_COMMANDS", -1},  // '_' before letters
      {"VM", "VM_GAHP_CONFIG", -1},               // a prefix first
      {"ActivityTimer", "ACTIVITYTIMER", 0},      // case does not count
      {"ACCOUNTING_DOMAIN", "ActivityTimer", -1},
      {"KEY1", "KEY_", -1},  // digits before '_'
      {"ZODAVI_ABORT_DUPLICATES", "XEN_SCRIPT", 1},
  };
  for (const Case& c : cases) {
    int order = tp::compare_param_keys(c.left, c.right);
    EXPECT_EQ((order > 0) - (order < 0), c.sign) << c.left << " vs " << c.right;
  }
}

TEST(ParamLookup, WorksOnAnyTableItIsGiven) {
  EXPECT_EQ(tp::find_param_row(tp::MASTER$defaults, tp::MASTER$defaults_count, "ismaster"),
            &tp::MASTER$defaults[1]);
  EXPECT_EQ(tp::find_param_row(tp::MASTER$defaults, tp::MASTER$defaults_count, "IsSchedd"),
            nullptr);
  EXPECT_EQ(tp::find_param_row(tp::defaults, 0, "ABORT_ON_EXCEPTION"), nullptr);
}

}  // namespace
