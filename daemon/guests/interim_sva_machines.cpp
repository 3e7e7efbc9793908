// Interim guest-machine registry: no guest registers yet, so there is no
// registry to keep, no guest whose status to poll, no guest policy to look
// up and no guest agent to send to.
#include "daemon/guests/sva_machines.h"

void sva_machines_init() {}
void sva_machines_destroy() {}
void vm_policy_timers_start() {}
void vm_policy_timers_stop() {}

struct PolicyCatalog {};
PolicyCatalog ug_policy_catalog;

const sva_machine_info_t *SvaMachines::Find(const char *) const { return nullptr; }
SvaMachines *sva_machines_get() { return nullptr; }
RefZvsVm *policy_catalog_lookup(PolicyCatalog *, const char *) { return nullptr; }
void sva_send_policy(const sva_machine_info_t *, bool, const std::vector<std::string> *, u32,
                     const SvaTextSet *, u32, u32, const json_t *) {}
void sva_send_sync_command(u32, const char *, const char *) {}
