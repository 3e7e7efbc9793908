// The guest-machine registry of guest-protection installs and the status
// timers the scanner runs per guest.
#pragma once

void sva_machines_init();
void sva_machines_destroy();
// The three per-guest status timers on the run loop.
void vm_policy_timers_start();
void vm_policy_timers_stop();
