// Services of the protection plug-ins that start-up calls.
#pragma once

#include "platform/types.h"

// Removes the proxy agent's packet-filter redirection.
void proxy_iptables_cleanup();
// Hands an imported settings dump to the device-control import.
void devctl_settings_parse(const char *text, u32 length);
// Writes the device-control settings: blocking on or off and the kinds of
// media blocked.
void devctl_settings_set(bool enable, u32 blocked_kinds);
