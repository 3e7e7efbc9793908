// The on-access agent's settings ("plugins.fac"): its observer, created only
// where on-access scanning is offered, and what the daemon derives from it:
// the agent kind, whether the agent runs, whether real-time protection is
// active, and the settings reply the agent asks for (request 115).
#pragma once

#include "daemon/config/ce_observer.h"
#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// With "features.onaccess.enabled": the observer, whose change callback
// (also run for the first snapshot) reports the protection state.
void fac_observer_create(u8 flag);
void fac_observer_destroy();
// The current "plugins.fac" snapshot with a reference for the caller, or
// none without the observer.
CEJsonPathObserver *ce_fac_get();

// The change callback: the protection state to the status record and the
// collector's line, and the settings reply to every running agent. Returns 0.
int fac_settings_changed(void *user, CEJsonPathObserver *now, CEJsonPathObserver *before);
// Runs the change callback on the current snapshot, after the runtime
// flags changed.
void fac_settings_reapply();

// "fac", "kac", "preload" or "dac" by "settings.type" while the agent is
// enabled; none otherwise.
const char *fac_agent_type_from_settings();
// The observer exists, "settings.enabled" and the runtime flag are on.
bool fac_agent_enabled();
// Also the profile's action is 0, the scanner is enabled, and no agent went
// away without another one having asked for its settings since.
bool fac_protection_active();

// 115: the events the agent reports, its syslog class, its include and
// exclude lists and the scanner's pid. An on-access agent that asks is
// watched until its connection ends.
void handle_fac_settings(DaemonCon *con, const IpcMessageHeader *msg);
