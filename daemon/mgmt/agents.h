// Start predicates of the agents that the manager supervises.
#pragma once

// Whether the device-management agent ("plugins.mdm" "settings.enabled")
// and the guest-protection agent ("plugins.sva" "enabled") are to run;
// false while their observers do not exist.
bool mdm_agent_enabled();
bool sva_agent_enabled();
