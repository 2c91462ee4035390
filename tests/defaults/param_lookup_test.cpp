// Shows that the defaults table is in the order that find_param_row's binary search needs.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#define PARAM_DECLARE_TABLES
#include "param_info_tables.h"
#include "param_lookup.h"

namespace tp = tarvok_params;

namespace {

const tp::key_value_pair* find(const std::string& key) {
  return tp::find_param_row(tp::defaults, tp::defaults_count, key.c_str());
}

TEST(ParamLookup, FindsEveryKeyOfTheTableAtItsOwnRow) {
  for (int i = 0; i < tp::defaults_count; ++i) {
    EXPECT_EQ(find(tp::defaults[i].key), &tp::defaults[i]) << tp::defaults[i].key;
  }
}

TEST(ParamLookup, IgnoresLetterCaseAsTheTableOrderDoes) {
  for (int i = 0; i < tp::defaults_count; ++i) {
    std::string lower = tp::defaults[i].key;
    std::string upper = lower;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(find(lower), &tp::defaults[i]) << lower;
    EXPECT_EQ(find(upper), &tp::defaults[i]) << upper;
  }
}

TEST(ParamLookup, DoesNotFindKeysThatAreAbsent) {
  const char* absent[] = {
      "",                              // before every row
      "A",                             // a prefix of the first key
      "AAA_FIRST",                     // sorts before ABORT_ON_EXCEPTION
      "ZZZ_LAST",                      // sorts after the last row
      "ZODAVI_WRITE_PARTIAL_RESCUEX",  // the last key with one more letter
      "ADSTASH_SE_USE",                // between ADSTASH_SE_TIMEOUT and ADSTASH_SE_USE_HTTPS
      "ALL",                           // between ALIVE_INTERVAL and ALL_DEBUG
      "VM_",                           // between VM and VM_GAHP_CONFIG
      "MAX_WIDGET_LOG",                // between MAX_VM_GAHP_LOG and MAX_ZODAVI_LOG
      "ACTIVITYTIMERS",                // ActivityTimer with one more letter
      "XEN_SCRIPT_",                   // between XEN_SCRIPT and ZODAVI_ABORT_DUPLICATES
  };
  for (const char* key : absent) EXPECT_EQ(find(key), nullptr) << '"' << key << '"';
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
