// What the appliance's own update checks found: operating-system packages
// waiting and whether a newer product package exists. Read by the
// protection status.
#pragma once

#include <atomic>

#include "platform/types.h"

// Number of operating-system packages with an update.
extern std::atomic<u32> appl_upd_available;
// 1 when a newer product package was found, else 0.
extern std::atomic<u32> package_upd_available;
