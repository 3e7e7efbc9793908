// The scanner's readers for the product status, over the engine instance
// and the settings snapshot.
#include "daemon/scan/status_view.h"

#include <cstring>

#include "daemon/onaccess/fac_observers.h"
#include "daemon/scan/config_snapshot.h"
#include "daemon/settings/cecfg_catalogue.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/scan/settings_snapshot.h"
#include "daemon/stats/status_inputs.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_update.h"

namespace {

// Differs from 0, the value scanner_profile_action_is_zero looks for, so a profile without
// settings or without an action is not mistaken for one whose action is 0.
constexpr i64 kNoAction = -1;

// Each step down to the action may be null, the profile included; the first null ends the walk
// with kNoAction.
i64 profile_action(const ScannerProfile *profile) {
  const ScannerProfileSettings *settings = profile ? profile->settings() : nullptr;
  const ScannerProfileSettingsActionAv *action_av = settings ? settings->action_av() : nullptr;
  const RefInteger *action = action_av ? action_av->action() : nullptr;
  return action ? action->Get() : kNoAction;
}

bool engine_loaded() {
  return ug_zorvs_scanner && engine_instance_has(ug_zorvs_scanner, kEngineBitScanner);
}

// The engine host keeps no capability word: a loaded engine offers all.
bool engine_has_capability(u32) { return engine_loaded(); }

// Fills a typed local row first, so record stays untouched when there is no engine or the query
// returns non-zero. The caller provides kStatusModuleRecordSize bytes.
bool module_info(int slot, u8 *record) {
  EngineModuleInfo row;
  if (!ug_zorvs_scanner || engine_module_info_get(ug_zorvs_scanner, slot, &row) != 0) return false;
  static_assert(sizeof row == kStatusModuleRecordSize, "module rows are the status's records");
  memcpy(record, &row, sizeof row);
  return true;
}

bool scanning_enabled() {
  ConfigSnapshot view;
  view.Refresh();
  // Read before the release, because the settings belong to the snapshot that view holds.
  const bool on = cecfg_scanning_enabled(view.Global());
  view.Release();
  return on;
}

// Takes its own reference to the current snapshot and keeps it until the last visit. A profile
// without an action is still visited, with -1, so the visitor sees one call per profile in array
// order.
void ondemand_profile_actions(void (*visit)(void *user, i64 action), void *user) {
  CeConfiguration *global = cecfg_snapshot_renew(nullptr);
  const Scan *scan = global->scan();
  const ScanOndemand *ondemand = scan ? scan->ondemand() : nullptr;
  const ScanOndemandTreeScannerProfile *profiles = ondemand ? ondemand->profile() : nullptr;
  for (i32 i = 0; profiles && i < profiles->Count(); ++i) visit(user, profile_action(profiles->At(i)));
  cecfg_release(global);
}

bool update_pause(u32 *until) {
  return ug_zorvs_scanner && engine_update_pause_query(ug_zorvs_scanner, until) == 0;
}

}  // namespace

bool scanner_profile_action_is_zero(u32 client_id, u32 subtype) {
  ConfigSnapshot view;
  view.Refresh();
  const CeConfiguration *config = view.GetMachineConfig(nullptr);
  const bool zero =
      config && profile_action(select_scanner_profile(config, client_id, subtype, nullptr, 0)) == 0;
  view.Release();
  return zero;
}

void status_scanner_view_attach() {
  // Initialisers match the members by position. engine_loaded and scanning_enabled have the same
  // signature, so swapping them would still compile.
  const StatusScannerView view{engine_loaded,
                               engine_has_capability,
                               module_info,
                               scanning_enabled,
                               scanner_profile_action_is_zero,
                               ondemand_profile_actions,
                               update_pause,
                               fac_protection_active};
  status_scanner_view_install(&view);
}

void status_scanner_view_release() { status_scanner_view_install(nullptr); }
