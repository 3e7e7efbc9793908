// The choice of update servers.
#pragma once

#include "platform/host_callbacks.h"

// True when the options name an explicit server outside the stored default
// servers, while default servers are known.
bool upd_autoselect_has_servers(const UpdateOptions *options);
