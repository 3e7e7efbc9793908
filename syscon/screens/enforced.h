// Settings that remote management enforces, the status the screens show,
// and the locks of the management menu's rows. Run on the settings thread;
// none of them draws.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/types.h"
#include "syscon/widgets/console_flags.h"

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
// Asks the daemon for every table path's flag on a connection of its own
// and applies the answer; ends the console (69) without a daemon.
void query_enforced_flags();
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
