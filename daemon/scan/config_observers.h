// Creation and release of the scanning layer's configuration observers and
// of the typed whole-tree snapshot, called by the daemon's observer
// registry, and the on-access state the runtime flags drive.
#pragma once

#include "daemon/config/ce_observer.h"
#include "daemon/scan/settings_snapshot.h"
#include "platform/types.h"

void ce_fac_attach(u8 onaccess);
void ce_fac_release();
// The current "plugins.fac" snapshot with a reference for the caller, or
// none when on-access scanning is not offered.
CEJsonPathObserver *ce_fac_get();
void ce_file_cache_clean_attach();
void ce_file_cache_clean_release();
void ce_excludes_attach();
void ce_excludes_release();
void ce_delivery_manager_attach();
void ce_delivery_manager_release();
void ce_action_after_last_scan_attach();
void ce_action_after_last_scan_release();

// Re-applies the on-access state after the runtime flags changed.
void fac_state_refresh();
