// Privilege states' names, and the set-up call.
#include "tarvok/tarvok_priv.h"

#include <cstring>
#include <iterator>

namespace {

// Indexed by state; one entry a state, in order.
constexpr const char* kPrivStateNames[] = {
    "PRIV_UNKNOWN", "PRIV_ROOT",       "PRIV_TARVOK",     "PRIV_TARVOK_FINAL",
    "PRIV_USER",    "PRIV_USER_FINAL", "PRIV_FILE_OWNER",
};
static_assert(std::size(kPrivStateNames) == _priv_state_threshold, "one name for each state");

}  // namespace

const char* priv_state_name(priv_state state) {
  return state < _priv_state_threshold ? kPrivStateNames[state] : nullptr;
}

bool parse_priv_state(const char* name, priv_state& state) {
  for (unsigned value = 0; value < _priv_state_threshold; ++value) {
    if (std::strcmp(kPrivStateNames[value], name) != 0) continue;
    state = static_cast<priv_state>(value);
    return true;
  }
  return false;
}

int set_priv_initialize() { return 0; }
