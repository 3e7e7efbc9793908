// Interim protection services: no install type of this system offers
// device control, so there is nothing to import.
#include "daemon/protect/protect_services.h"

void devctl_settings_parse(const char *, u32) {}
