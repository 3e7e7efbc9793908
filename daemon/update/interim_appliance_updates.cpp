// Interim update flags: until the appliance's update checks run, nothing
// waits to be installed.
#include "daemon/update/appliance_updates.h"

std::atomic<u32> appl_upd_available{0};
std::atomic<u32> package_upd_available{0};
