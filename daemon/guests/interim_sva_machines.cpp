// Interim guest-machine registry: no guest registers yet, so there is no
// registry to keep and no guest whose status to poll.
#include "daemon/guests/sva_machines.h"

void sva_machines_init() {}
void sva_machines_destroy() {}
void vm_policy_timers_start() {}
void vm_policy_timers_stop() {}
