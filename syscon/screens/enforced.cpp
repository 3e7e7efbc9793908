// The table of enforceable settings, the menu locks they imply and the
// status the views show.
#include "syscon/screens/enforced.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ipc/config_rpc.h"
#include "ipc/daemon_discovery.h"
#include "ipc/ipc_message.h"
#include "ipc/loop_socket.h"
#include "ipc/jsonrpc_messages.h"
#include "platform/event_log.h"
#include "platform/install_type.h"
#include "syscon/console_settings.h"
#include "syscon/screens/summary_view.h"
#include "syscon/screens/views.h"
#include "syscon/state_files.h"
#include "syscon/widgets/menu.h"

// Turns the daemon's answers about enforced settings into flags, and those flags into locked menu
// rows. apply_enforced_flags marks the table's entries, then update_menu_locks copies them to the
// group flags and works out the row locks. query_enforced_flags sends and waits on its own
// connection, whereas request_enforced_flags only sends, so its answer has to be passed to
// apply_enforced_flags separately. refresh_status works from the daemon's status word instead. The
// current menu and summary are used under views_lock.
std::atomic<int> sys_upg_in_progress{0};

namespace {

constexpr u32 kConsoleComponentId = 0x2000604;
constexpr char kConsoleComponentName[] = "syscon";
constexpr char kFlagName[] = "set_by_zal_flag";
constexpr u32 kEventNoConnection = 0x15100031;
constexpr u32 kEventDaemonClosed = 0x1510002F;
constexpr int kExitUnavailable = 69;
constexpr int kConnectTries = 6;

enum Reaction { NONE, CACHE, UPDATES, APPLIANCE };

// One setting and its last known state. The flag is atomic because setting_enforced reads it
// without a lock.
struct Enforceable {
  const char *path;
  int code;  // above 0: the menu row it locks; else the field within its group
  Reaction reaction;
  std::atomic<int> enforced{0};
};

// In path order, as the search tree walks them.
Enforceable table[] = {
    {"daemon.settings.appliance.ssh_enabled", -8, APPLIANCE},
    {"daemon.settings.appliance.ssh_password", -9, APPLIANCE},
    {"daemon.settings.proxy.server.address", -2, UPDATES},
    {"daemon.settings.proxy.server.credentials.password", -3, UPDATES},
    {"daemon.settings.proxy.server.credentials.username", -4, UPDATES},
    {"daemon.settings.proxy.server.port", -5, UPDATES},
    {"daemon.settings.proxy.use", -1, UPDATES},
    {"plugins.scache.cache_entries", -10, CACHE},
    {"plugins.scache.hmac_key", -11, CACHE},
    {"plugins.scache.port", -12, CACHE},
    {"plugins.syscon.admin_password", MENU_ADMIN_PASSWORD, NONE},
    {"plugins.syscon.system_upd_enabled", -7, UPDATES},
    {"plugins.syscon.updates_enabled", -6, UPDATES},
};

Enforceable *find(const char *path) {
  for (Enforceable &row : table)
    if (strcmp(row.path, path) == 0) return &row;
  return nullptr;
}

// Maps a negative table code to the flag it feeds. A positive code is a menu row and yields null,
// which update_menu_locks takes as nothing to copy.
std::atomic<int> *group_flag(int code) {
  switch (code) {
    case -1: return &updates_enforce.proxy_use;
    case -2: return &updates_enforce.server_address;
    case -3: return &updates_enforce.credentials_password;
    case -4: return &updates_enforce.credentials_username;
    case -5: return &updates_enforce.server_port;
    case -6: return &updates_enforce.updates_enabled;
    case -7: return &updates_enforce.system_upd_enabled;
    case -8: return &appl_enforce.ssh_enabled;
    case -9: return &appl_enforce.ssh_password;
    case -10: return &cache_enforce.cache_entries;
    case -11: return &cache_enforce.hmac_key;
    case -12: return &cache_enforce.port;
    default: return nullptr;
  }
}

bool offers_product_updates() { return zorvs_itype && zorvs_itype->appliance_upg_enabled; }
bool offers_system_updates() { return zorvs_itype && zorvs_itype->appliance_sys_upg_enabled; }

// An entry enforces only as an object with an integer flag above 0.
bool enforces(json_t *value) {
  // jansson treats true, 1.5 and "1" as other types than integer, so none of them enforces; a
  // missing flag gives null, which also fails the test.
  json_t *flag = json_is_object(value) ? json_object_get(value, kFlagName) : nullptr;
  return json_is_integer(flag) && json_integer_value(flag) > 0;
}

// {path: flag name} for each path.
json_t *flags_request(const char *const *paths, size_t count) {
  json_t *wanted = json_object();
  // json_object_set_new takes over the new string's reference, so nothing is left to release here.
  for (size_t i = 0; i < count; ++i) json_object_set_new(wanted, paths[i], json_string(kFlagName));
  return wanted;
}

}  // namespace

void request_enforced_flags(LoopSocket *connection, const char *const *paths, size_t count) {
  ipc_send_value_flags_get(connection, kConsoleComponentId, kConsoleComponentName, 0, 0,
                           flags_request(paths, count));
}

void query_enforced_flags() {
  const char *paths[sizeof table / sizeof *table];
  size_t count = 0;
  for (const Enforceable &row : table) paths[count++] = row.path;
  SLoopSocket *connection = daemon_connect_sync(kConnectTries, 1);
  if (!connection) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventNoConnection);
    exit(kExitUnavailable);
  }
  if (ipc_send_value_flags_get(connection, kConsoleComponentId, kConsoleComponentName, 0, 0,
                               flags_request(paths, count))) {
    // Unrelated messages are freed and skipped; only a flags reply with text, or a local close or
    // wait failure, ends the loop.
    for (;;) {
      IpcMessageHeader *msg = connection->ReceiveMessage(-1);
      if (msg->id == IPC_MSG_LOCAL_CLOSED || msg->id == IPC_MSG_LOCAL_WAIT_FAILED) {
        free(msg);
        break;
      }
      const char *text = nullptr;
      if (msg->id == IPC_MSG_JSONRPC &&
          ipc_unpack_jsonrpc_reply(msg, &text) == RPC_CLASS_VALUE_FLAGS_GET && text) {
        // The text was unpacked from msg, so it is used before msg is freed.
        apply_enforced_flags(text);
        free(msg);
        connection->Unref();
        return;
      }
      free(msg);
    }
  }
  // Reached when sending failed or the connection ended; the successful path has already returned.
  connection->Unref();
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventDaemonClosed);
  exit(kExitUnavailable);
}

void apply_enforced_flags(const char *answer) {
  // Text that cannot be parsed gives null, over which the loop does nothing: the flags stay as
  // they were, and the locks are still recomputed.
  json_t *result = answer ? json_rpc_parse_reply(answer, nullptr) : nullptr;
  const char *path;
  json_t *value;
  json_object_foreach(result, path, value) {
    // Paths missing from the answer keep their earlier state, so partial answers add up.
    if (Enforceable *row = find(path)) row->enforced = enforces(value) ? 1 : 0;
  }
  json_decref(result);
  update_menu_locks();
}

bool setting_enforced(const char *path) {
  const Enforceable *row = find(path);
  return row && row->enforced;
}

bool set_menu_item_locked(Menu *menu, int id, bool locked) {
  for (auto &row : menu->rows()) {
    if (row->id != id) continue;
    const int enabled = locked ? 0 : 1;
    // exchange returns the former value, so locking an enabled row reports true (1 against 0) and
    // locking it again reports false.
    return row->enabled.exchange(enabled) != enabled;
  }
  return false;
}

void update_menu_locks() {
  // Not recursive, so callers must not already hold views_lock.
  std::lock_guard<std::mutex> lock(views_lock);
  // Done before the menu is tested, so the group flags are current even when no menu is shown.
  for (Enforceable &row : table)
    if (std::atomic<int> *flag = group_flag(row.code)) *flag = row.enforced.load();
  Menu *menu = current_menu;
  if (!menu) return;
  bool changed = false;
  for (Enforceable &row : table)
    if (row.code > 0) changed |= set_menu_item_locked(menu, row.code, row.enforced);
  changed |= set_menu_item_locked(
      menu, MENU_CONFIGURE_CACHE,
      cache_enforce.cache_entries && cache_enforce.hmac_key && cache_enforce.port);
  changed |= set_menu_item_locked(menu, MENU_SYSTEM_LOGS,
                                  appl_enforce.ssh_enabled && appl_enforce.ssh_password);
  // The row locks once each kind of update on offer is enforced. With only system updates offered,
  // s alone locks it; with both offered, u and s are both needed.
  const bool u = updates_enforce.updates_enabled, s = updates_enforce.system_upd_enabled;
  changed |= set_menu_item_locked(
      menu, MENU_CONFIGURE_UPDATES,
      (u && (s || !offers_system_updates())) || (s && !offers_product_updates()));
  if (changed) menu->redraw_request = 1;
}

// An update counts only if the install type offers that kind, the console has it switched on and
// the daemon's bit is set. A null zorvs_itype offers neither.
bool updates_available(u64 status) {
  std::shared_lock<std::shared_mutex> lock(cfg_lock);
  return (offers_product_updates() && cfg.updates_enabled && (status & STATUS_PRODUCT_UPDATE)) ||
         (offers_system_updates() && cfg.system_upd_enabled && (status & STATUS_SYSTEM_UPDATES));
}

void refresh_status() {
  u64 status;
  {
    // Copied in a scope of its own, so this lock is released before views_lock is taken.
    // updates_available then takes cfg_lock inside views_lock, so code holding cfg_lock must not
    // wait for views_lock.
    std::lock_guard<std::mutex> lock(sec_status_lock);
    status = security_status;
  }
  std::lock_guard<std::mutex> lock(views_lock);
  if (current_summary) {
    int flags = updates_available(status) ? STATUS_UPDATES_AVAILABLE : 0;
    if (zorvs_itype && zorvs_itype->sva_enabled && registered_to_vshield == NOT_REGISTERED)
      flags |= STATUS_NOT_REGISTERED;
    if (flags != current_summary->status_flags()) current_summary->SetStatusFlags(flags);
    current_summary->Refresh();
  }
  if (current_menu) {
    // Unlocked only when an update is available and none is running. The result is ignored because
    // a redraw is requested in either case.
    set_menu_item_locked(current_menu, MENU_APPLIANCE_UPDATE,
                         !(updates_available(status) && !sys_upg_in_progress));
    current_menu->redraw_request = 1;
  }
}
