// The on-access agent's configuration observer ("plugins.fac"), created
// only where on-access scanning is offered, and the on-access state the
// runtime flags drive.
#pragma once

#include "daemon/config/ce_observer.h"
#include "platform/types.h"

void ce_fac_attach(u8 onaccess);
void ce_fac_release();
// The current "plugins.fac" snapshot with a reference for the caller, or
// none when on-access scanning is not offered.
CEJsonPathObserver *ce_fac_get();

// Re-applies the on-access state after the runtime flags changed.
void fac_state_refresh();
// Whether real-time (on-access) protection is active.
bool fac_protection_active();
