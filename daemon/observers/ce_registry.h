// The daemon's observer registry: which configuration observers exist, in
// which order they are created in the two waves and deleted at the end,
// how the first wave moves to the scanner's loaded engine, and what the
// daemon does after settings calls and imports.
#pragma once

#include "daemon/config/runtime_flags.h"
#include "daemon/services/syscon_settings.h"
#include "platform/types.h"

// Wave 1 (both roles): opens the engine (first start as given), creates the
// daemon's RPC object and the first observers. An engine that cannot be
// opened ends the process (event 0x1510000C, status 69).
void ce_config_attach(u8 engine_start, u8 onaccess);
// Wave 2 (scanner only, after the engine modules are loaded).
void ce_config_init();
// Deletes whatever the waves created, drops the RPC object, closes the engine.
void ce_config_deinit();
// Rebuilds wave 1 on the configuration engine of the loaded instance.
void ce_config_reload(void *loaded_instance, u8 engine_start);

// The RPC object's callback: writes (kinds 2 and 3) refresh the protection
// status.
void ce_rpc_notify(unsigned kind, void *user_data);
// Imports settings (text, length, the engine's format) and refreshes the
// protection status when that succeeded -> the import's result.
int confeng_import_and_notify(const void *data, u32 length, int mode);
// Re-reads the privileges -> the change callback's result, or 5000 without
// their observer.
int ce_privileges_reload();
// The console settings' change callback: asks the scanner, over its own
// connection, for an appliance update check when either update switch
// changed. Always 0.
int ce_syscon_changed(void *user_data, CESyscon *now, CESyscon *before);

// The runtime feature flags: publishes the table, then creates the watching
// observer, whose every snapshot re-applies the on-access state.
void ce_runtime_attach();
int runtime_settings_changed(void *user_data, CERuntime *now, CERuntime *before);
