// Tests of the privilege states and of the set-up call that programs make.
#include <gtest/gtest.h>

#include <type_traits>

#include "tarvok_priv.h"

namespace {

// A host compiled against one copy of this header passes these numbers to a
// library built from another, so each state keeps its own documented value.
TEST(PrivState, EachStateHasItsOwnDocumentedValue) {
  static_assert(std::is_same_v<std::underlying_type_t<priv_state>, unsigned int>);
  struct Case {
    const char* name;
    priv_state state;
    unsigned value;
  };
  for (const Case& c :
       {Case{"PRIV_UNKNOWN", PRIV_UNKNOWN, 0}, Case{"PRIV_ROOT", PRIV_ROOT, 1},
        Case{"PRIV_TARVOK", PRIV_TARVOK, 2}, Case{"PRIV_TARVOK_FINAL", PRIV_TARVOK_FINAL, 3},
        Case{"PRIV_USER", PRIV_USER, 4}, Case{"PRIV_USER_FINAL", PRIV_USER_FINAL, 5},
        Case{"PRIV_FILE_OWNER", PRIV_FILE_OWNER, 6},
        Case{"_priv_state_threshold", _priv_state_threshold, 7}})
    EXPECT_EQ(static_cast<unsigned>(c.state), c.value) << c.name;
}

TEST(PrivState, InitializeSucceeds) { EXPECT_EQ(set_priv_initialize(), 0); }

}  // namespace
