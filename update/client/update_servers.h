// The choice of update servers.
#pragma once

#include <atomic>

#include "platform/host_callbacks.h"
#include "platform/types.h"

// update.ver fetches of this process; raised under a context's lock.
extern std::atomic<u32> upd_fetch_counter;

// True when the options name an explicit server outside the stored default
// servers, while default servers are known.
bool upd_autoselect_has_servers(const UpdateOptions *options);
