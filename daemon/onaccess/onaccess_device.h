// The on-access device the daemon works with, chosen once at start-up from
// the configured agent type and the kernel devices present.
#pragma once

#include "platform/types.h"

// "fac", "kac", "preload", "dac", or null when no agent is configured.
extern const char *ug_fac_agent_type;
// 1 with the "dac" agent: the daemon registers with the dazuko device.
extern int ug_support_dazuko;
// With dazuko: the file-system flavour (/dev/dazukofs.ctrl present) or the
// older device.
extern u8 ug_use_dazukofs;
extern u8 ug_use_dazuko2;

// Sets the four from the settings and the devices present.
void onaccess_device_select();
