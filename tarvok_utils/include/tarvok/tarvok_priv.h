// Privilege states, their names, and the set-up call that programs make
// before switching.
#ifndef TARVOK_UTILS_TARVOK_PRIV_H
#define TARVOK_UTILS_TARVOK_PRIV_H

// The identities under which the library can act.
enum priv_state : unsigned int {
  PRIV_UNKNOWN = 0,           // not chosen: act as the process is
  PRIV_ROOT = 1,              // the super-user
  PRIV_TARVOK = 2,            // the system's own service account
  PRIV_TARVOK_FINAL = 3,      // the service account, for good
  PRIV_USER = 4,              // the user a job runs as
  PRIV_USER_FINAL = 5,        // that user, for good
  PRIV_FILE_OWNER = 6,        // the owner of the files being worked on
  _priv_state_threshold = 7,  // one past the last state
};

// The name of `state` as programs read and write it, its enumerator's
// ("PRIV_USER"); null for a value that is no state (_priv_state_threshold
// and beyond).
const char* priv_state_name(priv_state state);

// Sets `state` to the state that `name` names, exactly as priv_state_name
// writes it (letter case matters), and returns true; returns false and
// leaves `state` alone for any other text.
bool parse_priv_state(const char* name, priv_state& state);

// Prepares privilege switching; programs call it once before they read the
// configuration. There is nothing to record: the library switches identity
// only on the calling thread, for one operation, starting from that
// thread's identity at that moment (the process may have changed its own
// since start-up) and giving it back exactly. Switches nothing. Returns 0.
int set_priv_initialize();

#endif
