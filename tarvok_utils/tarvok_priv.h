// Privilege states and the process identities that switching works from.
#ifndef TARVOK_UTILS_TARVOK_PRIV_H
#define TARVOK_UTILS_TARVOK_PRIV_H

#include <sys/types.h>

// The identities under which the library can act.
enum priv_state : unsigned int {
  PRIV_UNKNOWN = 0,       // not chosen: act as the process is
  PRIV_ROOT = 1,          // the super-user
  PRIV_TARVOK = 2,        // the system's own service account
  PRIV_TARVOK_FINAL = 3,  // the service account, for good
  PRIV_USER = 4,          // the user a job runs as
  PRIV_USER_FINAL = 5,    // that user, for good
  PRIV_FILE_OWNER = 6,    // the owner of the files being worked on
  _priv_state_threshold = 7,  // one past the last state
};

// Records the process's real and effective user and group identities, for
// later privilege switching. Switches nothing. Returns 0.
int set_priv_initialize();

// The identities that set_priv_initialize recorded; before it is called,
// the process's current ones.
struct ProcessIdentity {
  uid_t real_uid;
  uid_t effective_uid;
  gid_t real_gid;
  gid_t effective_gid;
};
ProcessIdentity recorded_process_identity();

#endif
