// Guest policies on the scanner side: the profile contexts of each guest's
// own policy, and the push of a guest's scanner switch, clean-file cache size
// and exclusion paths to the guest agents when its policy changes or the
// guest asks for it.
#pragma once

#include "daemon/guests/policy_catalog.h"
#include "daemon/guests/sva_link.h"
#include "daemon/settings/cecfg_catalogue.h"

class ConfigSnapshot;

// From now on the profiles of guest policies get their engine scanners from
// this layer. The scanner calls it when it builds its settings snapshot.
void vm_policy_init();

// The guest-agent commands a push goes through: the guest link's own unless
// replaced (a recorder, a guest-agent simulator).
struct VmPolicySenders {
  decltype(&sva_send_policy) send_policy;
  decltype(&sva_send_sync_command) send_sync_command;
};
// Installs senders and returns the ones they replace.
VmPolicySenders vm_policy_set_senders(VmPolicySenders senders);

// The policy catalogue's change callback, once for each guest whose own
// policy was added (old none), replaced or removed (policy none), outside
// the catalogue's lock. A guest missing from the registry, or no registry,
// gets nothing.
void zvs_vm_change_policy(const char *machine, RefZvsVm *policy, RefZvsVm *old);

// For a guest that asks for its policy: its own policy, else the guests'
// defaults of snapshot, sent to the asking agent (cookie; 0: all agents)
// whatever it was before.
void vm_policy_apply_machine(const sva_machine_info_t *machine, u32 cookie,
                             ConfigSnapshot *snapshot);

// Pushes the effective policy: policy, else the guests' defaults of
// snapshot's settings, else of the current settings. Nothing without a
// machine.
void vm_policy_apply(const sva_machine_info_t *machine, const RefZvsVm *policy,
                     const RefZvsVm *old, u32 cookie, ConfigSnapshot *snapshot);

// Sends the policy's scanner values when old is none or differs from it in
// one of them, then, in every case, the synchronisation command to all
// agents. Absent or mistyped values read as 0 or empty. Nothing without a
// machine.
void vm_policy_push(const sva_machine_info_t *machine, const CeConfiguration *policy,
                    const CeConfiguration *old, u32 cookie);
