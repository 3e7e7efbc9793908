// The view before it holds the settings: empty, so no configuration
// applies to any request.
#include "daemon/mgmt/config_snapshot.h"

void ConfigSnapshot::Refresh() {}
void ConfigSnapshot::Clear() {}
void ConfigSnapshot::Release() {}
CeConfiguration *ConfigSnapshot::GetMachineConfig(const char *) { return nullptr; }
