// Settings that remote management enforces, the status the screens show,
// and the locks of the management menu's rows. Run on the settings thread;
// none of them draws.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/types.h"

class LoopSocket;
class Menu;

// Menu row ids the enforcement and the update state address.
enum : int {
  MENU_CONFIGURE_CACHE = 1,
  MENU_ADMIN_PASSWORD = 2,
  MENU_CONFIGURE_UPDATES = 3,
  MENU_APPLIANCE_UPDATE = 4,
  MENU_SYSTEM_LOGS = 5,
};

// Per-group flags the forms' check-box reactions read.
struct CacheEnforce {
  std::atomic<int> cache_entries{0}, hmac_key{0}, port{0};
};
struct ApplianceEnforce {
  std::atomic<int> ssh_enabled{0}, ssh_password{0};
};
struct UpdatesEnforce {
  std::atomic<int> proxy_use{0}, server_address{0}, credentials_password{0},
      credentials_username{0}, server_port{0}, updates_enabled{0}, system_upd_enabled{0};
};
extern CacheEnforce cache_enforce;
extern ApplianceEnforce appl_enforce;
extern UpdatesEnforce updates_enforce;

// 1 while an automatic operating-system update runs.
extern std::atomic<int> sys_upg_in_progress;

// Status bits of the daemon's protection-status word.
enum : u64 { STATUS_PRODUCT_UPDATE = 0x8000, STATUS_SYSTEM_UPDATES = 0x10000 };

// Asks the daemon on connection for the enforcement flags of paths; the
// answer arrives as a 2048 on the same connection.
void request_enforced_flags(LoopSocket *connection, const char *const *paths, size_t count);
// Takes the answer's text: an entry whose value is an object with an
// integer "set_by_zal_flag" above 0 enforces its path; any other entry of
// a known path clears it. Then update_menu_locks.
void apply_enforced_flags(const char *answer);
// Whether the table's setting at path is enforced now (false for others).
bool setting_enforced(const char *path);
// Applies the flags to the management menu's rows (when one is shown) and
// copies them into the group flags.
void update_menu_locks();
// Sets row id's enabled flag to !locked; whether it changed.
bool set_menu_item_locked(Menu *menu, int id, bool locked);
// Whether an update can be installed now, by the status word and the
// console's settings.
bool updates_available(u64 status);
// Recomputes what the views show from the daemon's status word.
void refresh_status();
