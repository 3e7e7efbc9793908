// What the status reads from the scanning engine and the scanner's
// settings, which sit above this library: the scanner installs its readers
// at start. Until then, and in programs without a scanner, no engine is
// loaded, no profile is known and the update client is not asked.
#pragma once

#include "platform/types.h"

constexpr int kStatusModuleSlots = 48;
// One engine module information row: name text in bytes 0-255, version
// text from byte 256.
constexpr int kStatusModuleRecordSize = 288;
constexpr int kStatusModuleVersionAt = 256;

struct StatusScannerView {
  bool (*engine_loaded)();
  // Whether the loaded engine has the capability flag.
  bool (*engine_has_capability)(u32 flag);
  // Fills record with the module information row of slot (0-47): false
  // when the engine has none for it.
  bool (*module_info)(int slot, u8 *record);
  // "daemon.settings.global_scanner.enabled" of the current settings is
  // not 0.
  bool (*scanning_enabled)();
  // The profile a scan of client kind and subtype uses has action 0; false
  // without settings or profile.
  bool (*profile_action_is_zero)(u32 client_id, u32 subtype);
  // Calls visit with the action of every on-demand profile, in order.
  void (*ondemand_profile_actions)(void (*visit)(void *user, i64 action), void *user);
  // The update client's pause: true with the time updates are paused until.
  bool (*update_pause)(u32 *until);
  // Real-time (on-access) protection is active.
  bool (*onaccess_protection_active)();
};

// Installs view (copied; none restores the defaults above).
void status_scanner_view_install(const StatusScannerView *view);
// The installed readers; every member is set.
const StatusScannerView &status_scanner_view();
