// Interim on-access state: until the agent's settings are read, real-time
// protection never counts as active.
#include "daemon/onaccess/fac_observers.h"

bool fac_protection_active() { return false; }
