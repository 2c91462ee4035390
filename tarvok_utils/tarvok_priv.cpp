// Privilege states and the process identities that switching works from.
#include "tarvok_priv.h"

#include <unistd.h>

namespace {

bool identity_recorded = false;
ProcessIdentity recorded_identity;

ProcessIdentity current_identity() { return {getuid(), geteuid(), getgid(), getegid()}; }

}  // namespace

int set_priv_initialize() {
  recorded_identity = current_identity();
  identity_recorded = true;
  return 0;
}

ProcessIdentity recorded_process_identity() {
  return identity_recorded ? recorded_identity : current_identity();
}
