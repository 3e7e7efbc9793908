// Interim protection services: no install type of this system offers
// protocol scanning or device control, so there is nothing to undo or import.
#include "daemon/protect/protect_services.h"

void proxy_iptables_cleanup() {}
void devctl_settings_parse(const char *, u32) {}
