// The management menu: which rows a console gets, the plain status texts,
// and the small actions (lock, exit, shut down, licensing notices).
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/enforced.h"
#include "syscon/screens/menu_rows.h"
#include "syscon/system_routines.h"
#include "syscon/widgets/console_flags.h"
#include "syscon/widgets/dialog.h"
#include "syscon/widgets/text_view.h"

namespace {

constexpr u32 kEventOpenFailed = 0x15100059;
constexpr u32 kEventReadFailed = 0x1510005A;
// The most that is read from the notices file, and the size of the buffer that
// licensing_notices_read() allocates up front.
constexpr size_t kNoticesLimit = 65535;

CfgView *view_of(void *argument) { return static_cast<CfgView *>(argument); }

// The row's own text, or the enforced text while the row is disabled.
void status_or_enforced(MenuItem *row, void *view, const char *text) {
  view_of(view)->SetStatusText(row->enabled.load() ? text : ENFORCED_SETTING_TEXT);
}

void admin_password_status(void *, MenuItem *row, void *view) {
  status_or_enforced(row, view,
                     "Change administrator password for unlocking the console and accessing this "
                     "screen");
}

void updates_status(void *, MenuItem *row, void *view) {
  status_or_enforced(row, view, "Configure updates for Zorv Trove Cache Appliance");
}

void licensing_status(void *, MenuItem *, void *view) {
  view_of(view)->SetStatusText(
      "Show the licensing notices: the licence texts of software by other authors that this "
      "product includes");
}

void shutdown_status(void *, MenuItem *, void *view) {
  view_of(view)->SetStatusText("Shut down or restart this server");
}

void lock_status(void *, MenuItem *, void *view) {
  view_of(view)->SetStatusText("Lock this screen and return to the basic information page");
}

void exit_status(void *, MenuItem *, void *view) {
  view_of(view)->SetStatusText("Exit this console and return to the command line");
}

// Setting done on the menu, which BuildMenu() passes as the row's user pointer, is all that
// locking takes here.
void lock_action(void *menu, MenuItem *, void *) { static_cast<Menu *>(menu)->done = true; }

void exit_action(void *, MenuItem *, void *) { console_terminate_flag = 1; }

// Cancel is the preselected button, and any result other than the two power buttons leaves without
// effect. The halting flag and the menu's done are set only when the system routine reports
// success; after a failure the menu stays open behind an error box.
void shutdown_action(void *menu, MenuItem *, void *view) {
  MessageBox box;
  box.Init(view_of(view), "Shut down Zorv Trove Cache",
           "Shut down or restart the Zorv Trove Cache Server?",
           (1u << BUTTON_CANCEL) | (1u << BUTTON_SHUT_DOWN) | (1u << BUTTON_RESTART), BUTTON_CANCEL,
           SHUTDOWN_MBOX_ATTRS, 35, 0, true);
  const int choice = box.Run();
  box.Destroy();
  if (choice != BUTTON_SHUT_DOWN && choice != BUTTON_RESTART) return;
  const bool halt = choice == BUTTON_SHUT_DOWN;
  if (halt ? system_halt() : system_reboot()) {
    console_halting_flag = 1;
    static_cast<Menu *>(menu)->done = true;
  } else if (halt) {
    show_error_box(view_of(view), "Shut down failed",
                   "Cannot shut down system, please shut down manually");
  } else {
    show_error_box(view_of(view), "Restart failed", "Cannot reboot system, please reboot manually");
  }
}

void file_event(u32 event, const char *path, int error) {
  EventLogArg file("File", path);
  EventLogArgErrno reason("Reason", error);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event, &file, &reason);
}

// A missing directory table or slot counts as an empty prefix, which gives the path
// "/doc/licensing_notices". When the reader fails it has already logged the reason, so the action
// returns without a dialog.
void licensing_action(void *, MenuItem *, void *view) {
  const install_dirs *dirs = install_dirs_get(1, nullptr);
  const char *share = dirs ? dirs->slot[INSTALL_DIR_ESHARE] : nullptr;
  const std::string path = std::string(share ? share : "") + "/doc/licensing_notices";
  std::string text;
  if (!licensing_notices_read(path.c_str(), &text)) return;
  Dialog dialog;
  dialog.Init(view_of(view), "Licensing notices", 1u << BUTTON_CLOSE, BUTTON_CLOSE,
              LIC_DIALOG_ATTRS, 0);
  dialog.content->Add(new TextView(LIC_TEXTVIEW_ATTRS, 60, 13, text.c_str()));
  dialog.Run();
  dialog.Destroy();
}

// One row of BuildMenu()'s table. A row with created false is skipped altogether, and
// action_gets_view false makes the action's argument null. Rows without an identifier of their own
// carry -1.
struct RowSpec {
  const char *text;
  bool created;
  int id;
  int gap;
  MenuCallback status;
  MenuCallback action;
  bool action_gets_view;
};

}  // namespace

// Makes one read of up to kNoticesLimit bytes and repeats it only when a signal interrupted it.
// *text is assigned only on success, so a caller's string is unchanged after a failure. An empty
// file is a success with empty text.
bool licensing_notices_read(const char *path, std::string *text) {
  FILE *file = fopen(path, "re");
  if (!file) {
    file_event(kEventOpenFailed, path, errno);
    return false;
  }
  std::string data(kNoticesLimit, '\0');
  size_t got;
  int error = 0;
  for (;;) {
    // The stream's error mark stays set until it is cleared, so without this a retry that succeeds
    // would still look failed to ferror(). errno is zeroed so that the value picked up below
    // belongs to this read.
    clearerr(file);
    errno = 0;
    got = fread(&data[0], 1, kNoticesLimit, file);
    if (!ferror(file)) break;
    error = errno;
    if (error != EINTR) break;
  }
  fclose(file);
  // error is not reset by a successful retry: after one interrupted read and one good read it
  // still holds EINTR. Excluding that value here keeps such a read from being reported as a
  // failure.
  if (error && error != EINTR) {
    file_event(kEventReadFailed, path, error);
    return false;
  }
  // Cuts the zero-filled buffer down to the bytes read; a 10-byte file gives a 10-character string
  // rather than 65,535 characters.
  data.resize(got);
  *text = std::move(data);
  return true;
}

// Adds the rows in table order, leaving out those that do not apply to this console. Shutting down
// is offered only on the login console and exiting only elsewhere, so a console has one of the two
// rows, never both.
void CfgView::BuildMenu() {
  const bool login = console_is_login_console;
  const install_type *type = zorvs_itype;
  // A null install type turns off each feature that depends on it. With no type and no login
  // console, four rows remain: the administrator password, the licensing notices, Lock screen and
  // Exit console.
  const bool scache = type && type->scache_enabled;
  const bool guests = type && type->sva_enabled && type->scanner_enabled;
  const bool updates =
      type && (type->appliance_upg_enabled || type->appliance_sys_upg_enabled);
  // The cache row's gap depends on login because "Configure network" stands above it only on the
  // login console; elsewhere the cache row comes first and gets a gap of 0.
  const RowSpec rows[] = {
      {"Configure network", login, -1, 0, network_status, network_action, true},
      {"Configure cache", scache, MENU_CONFIGURE_CACHE, login ? 1 : 0, cache_status, cache_action,
       true},
      {"vShield registration", login && guests, -1, 1, vshield_status, vshield_action, true},
      {"Change administrator password", true, MENU_ADMIN_PASSWORD, 1, admin_password_status,
       admin_password_action, true},
      {"Configure updates", login && updates, MENU_CONFIGURE_UPDATES, 1, updates_status,
       updates_action, true},
      {"Perform appliance update", login && updates, MENU_APPLIANCE_UPDATE, 0,
       appliance_update_status, appliance_update_action, true},
      {"Reset ZAL configuration", login, -1, 1, agent_reset_status, agent_reset_action, true},
      {"Access system logs", login, MENU_SYSTEM_LOGS, 1, system_logs_status,
       system_logs_action, true},
      {"Licensing notices", true, -1, 1, licensing_status, licensing_action, true},
      {"Shut down system", login, -1, 1, shutdown_status, shutdown_action, true},
      {"Lock screen", true, -1, 1, lock_status, lock_action, false},
      {"Exit console", !login, -1, 1, exit_status, exit_action, false},
  };
  for (const RowSpec &spec : rows) {
    if (!spec.created) continue;
    MenuItem *row = menu()->AddRow(spec.text);
    // The callbacks receive this pointer as their first argument; lock_action() and
    // shutdown_action() cast it back to Menu to set done.
    row->user = menu();
    row->id = spec.id;
    row->gap = spec.gap;
    row->highlight = spec.status;
    row->highlight_argument = this;
    row->activate = spec.action;
    // Lock and exit never touch the view, so their argument is null. An action that calls
    // view_of() needs action_gets_view set to true in the table.
    row->activate_argument = spec.action_gets_view ? this : nullptr;
  }
}
