// Tests of the privilege states, their names, and the set-up call that
// programs make.
#include <gtest/gtest.h>

#include <type_traits>

#include "tarvok/tarvok_priv.h"

namespace {

struct StateCase {
  const char* name;  // the state's name, its enumerator's
  priv_state state;
  unsigned value;  // its documented number
};
// Every state.
constexpr StateCase kStates[] = {
    {"PRIV_UNKNOWN", PRIV_UNKNOWN, 0},
    {"PRIV_ROOT", PRIV_ROOT, 1},
    {"PRIV_TARVOK", PRIV_TARVOK, 2},
    {"PRIV_TARVOK_FINAL", PRIV_TARVOK_FINAL, 3},
    {"PRIV_USER", PRIV_USER, 4},
    {"PRIV_USER_FINAL", PRIV_USER_FINAL, 5},
    {"PRIV_FILE_OWNER", PRIV_FILE_OWNER, 6},
};

// A host compiled against one copy of this header passes these numbers to a
// library built from another, so each state keeps its own documented value.
TEST(PrivState, EachStateHasItsOwnDocumentedValue) {
  static_assert(std::is_same_v<std::underlying_type_t<priv_state>, unsigned int>);
  for (const StateCase& c : kStates) EXPECT_EQ(static_cast<unsigned>(c.state), c.value) << c.name;
  EXPECT_EQ(static_cast<unsigned>(_priv_state_threshold), 7u) << "_priv_state_threshold";
}

TEST(PrivState, InitializeSucceeds) { EXPECT_EQ(set_priv_initialize(), 0); }

// Command lines and messages carry states by name: each state has its
// enumerator's name and reads back from it.
TEST(PrivStateName, EachStateReadsBackFromItsName) {
  for (const StateCase& c : kStates) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(priv_state_name(c.state), c.name);
    priv_state parsed = _priv_state_threshold;
    EXPECT_TRUE(parse_priv_state(c.name, parsed));
    EXPECT_EQ(parsed, c.state);
  }
}

// A value beyond the states has no name, and only a state's exact name
// parses: no other letter case, no part or extension of a name, no
// surrounding space; a text refused leaves the state as it was.
TEST(PrivStateName, OnlyTheStatesExactNamesParse) {
  for (unsigned value : {7u, 8u, 0xffffffffu})
    EXPECT_EQ(priv_state_name(static_cast<priv_state>(value)), nullptr) << value;
  for (const char* text :
       {"", "PRIV_NOBODY", "priv_user", "Priv_Root", "PRIV_USE", "PRIV_", "PRIV_USER_FINALLY",
        "PRIV_ROOT ", " PRIV_ROOT", "_priv_state_threshold", "4"}) {
    priv_state state = PRIV_TARVOK;
    EXPECT_FALSE(parse_priv_state(text, state)) << '"' << text << '"';
    EXPECT_EQ(state, PRIV_TARVOK) << '"' << text << '"';
  }
}

}  // namespace
