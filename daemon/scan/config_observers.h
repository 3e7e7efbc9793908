// Creation and release of the scanning layer's configuration observers and
// of the typed whole-tree snapshot, called by the daemon's observer
// registry.
#pragma once

#include "daemon/config/ce_observer.h"
#include "daemon/scan/settings_snapshot.h"
#include "platform/types.h"

void ce_excludes_attach();
void ce_excludes_release();
