// Privilege states, and the set-up call that programs make before switching.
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

// Prepares privilege switching; programs call it once before they read the
// configuration. There is nothing to record: the library switches identity
// only on the calling thread, for one operation, starting from that
// thread's identity at that moment (the process may have changed its own
// since start-up) and giving it back exactly. Switches nothing. Returns 0.
int set_priv_initialize();

#endif
