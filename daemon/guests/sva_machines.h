// The guest-machine registry of guest-protection installs, the status
// timers the scanner runs per guest, and the guest-agent commands and
// policy lookups the scanner's per-guest policy push uses.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/guest_machine.h"
#include "ipc/refobj.h"
#include "platform/types.h"

class RefZvsVm;
struct PolicyCatalog;
struct json_t;

void sva_machines_init();
void sva_machines_destroy();
// The three per-guest status timers on the run loop.
void vm_policy_timers_start();
void vm_policy_timers_stop();

// The registry of the guests known to this appliance.
class SvaMachines : public RefObj {
 public:
  // The record of the guest with that machine UUID, or NULL.
  const sva_machine_info_t *Find(const char *machine) const;
};

// A counted reference to the registry (released with Unref), or NULL when
// guest-machine protection keeps none.
SvaMachines *sva_machines_get();

// The process's catalogue of the guests' own policies.
extern PolicyCatalog ug_policy_catalog;

// A counted reference to the guest's own policy, or NULL.
RefZvsVm *policy_catalog_lookup(PolicyCatalog *catalog, const char *machine);

// Texts handed to the guest agents as one ordered set; the views refer to
// the policy's own texts.
using SvaTextSet = std::set<std::string_view>;

// Sends a guest's policy to the guest agents (only the requester's when
// cookie names one): the scanner switch, the texts, the number heading
// the policy section, the exclusion paths and the clean-file cache size.
void sva_send_policy(const sva_machine_info_t *machine, bool scanner_enabled,
                     const std::vector<std::string> *items, u32 section_head,
                     const SvaTextSet *excludes, u32 cache_size, u32 cookie,
                     const json_t *extra);
// Asks the guest agents (cookie 0: all) to synchronise with the two texts.
void sva_send_sync_command(u32 cookie, const char *first, const char *second);
