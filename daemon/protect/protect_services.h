// Services of the protection plug-ins that start-up calls.
#pragma once

#include "platform/types.h"

// Removes the proxy agent's packet-filter redirection.
void proxy_iptables_cleanup();
// Hands an imported settings dump to the device-control import.
void devctl_settings_parse(const char *text, u32 length);
