// Interim device-control settings writer: no install type of this system
// offers device control yet, so there is nothing to write.
#include "daemon/protect/protect_services.h"

void devctl_settings_set(bool, u32) {}
