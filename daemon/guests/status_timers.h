// The guests' periodic status messages for the management agent, on three
// run-loop timers of the scanner: the policy status every policy period,
// the guests' protection status when it changed (checked every minimum
// period) and a forced change mark every maximum period, so the status goes
// out at least once per maximum period. A period of 0 leaves its timer
// unarmed.
#pragma once

#include "platform/types.h"

// Creates the three timers (scanner start, guest-protection installs) and
// gives them the periods of the guest-protection settings.
void vm_policy_timers_start();
// Re-arms the existing timers with the current settings' periods; nothing
// without timers or settings.
void vm_policy_timers_rearm();
// Re-arms the existing timers with these periods (ms), counting from now.
void vm_policy_timers_set_periods(i64 policy_ms, i64 protection_min_ms, i64 protection_max_ms);
// Releases the three timers (scanner shutdown).
void vm_policy_timers_stop();

// The protection status of every guest, when it was marked changed: one
// "ProtectionStatus" announce per guest, with the product-status entry
// "not protected" for a guest that reports no protection or when scanning
// is off. Clears the mark.
void sva_protection_status_send();
