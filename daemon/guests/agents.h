// Start predicates of the agents that the manager supervises.
#pragma once

// Whether the device-management agent ("plugins.mdm" "settings.enabled")
// and the guest-protection agent ("plugins.sva" "enabled") are to run;
// false while their observers do not exist.
bool mdm_agent_enabled();
bool sva_agent_enabled();
// Whether the scan-cache server is to run: the enabled member of the
// "plugins.scache" snapshot; false while that observer does not exist.
bool scache_agent_enabled();
