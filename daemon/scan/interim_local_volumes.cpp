// Interim on-access type and volume list: no agent is configured and no
// volume is listed until the scanning layer reads them.
#include "daemon/scan/local_volumes.h"

const char *fac_agent_type_from_settings() { return nullptr; }
void local_volumes_build() {}
void local_volumes_print() {}
void local_volumes_free() {}
