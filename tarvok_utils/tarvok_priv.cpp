// Privilege set-up.
#include "tarvok_priv.h"

int set_priv_initialize() { return 0; }
