// "Perform appliance update": what the daemon found in the status pane, the
// confirmation with the package list, and the installation of the
// operating-system packages with yum and of the product package with rpm.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_type.h"
#include "platform/proc/remove_path.h"
#include "platform/qor_file.h"
#include "syscon/appliance_packages.h"
#include "syscon/console_settings.h"
#include "syscon/daemon_link.h"
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/command_error.h"
#include "syscon/screens/enforced.h"
#include "syscon/screens/menu_rows.h"
#include "syscon/state_files.h"
#include "syscon/system_routines.h"
#include "syscon/widgets/dialog.h"
#include "syscon/widgets/text.h"
#include "syscon/widgets/text_view.h"

namespace {

// Lists the available updates in the status pane and installs them after a confirmation. Each
// kind, system or product, must be offered by the installation type and enabled in the
// configuration; the action also requires its bit in security_status, which is guarded by
// sec_status_lock. The action installs system packages first and the product package second,
// because a successful product update re-executes the console. sys_upg_in_progress keeps the pane
// and the confirmation from fetching the update list while yum runs.
constexpr u32 kEventRemoveFailed = 0x15100056;
constexpr size_t kRpmMessageLimit = 255;

bool offers_product_updates() { return zorvs_itype && zorvs_itype->appliance_upg_enabled; }
bool offers_system_updates() { return zorvs_itype && zorvs_itype->appliance_sys_upg_enabled; }

struct UpdateKinds {
  int product, system;
};

// Both settings are copied under one shared lock, so they belong together and the lock is not held
// while dialogs or installers run.
UpdateKinds enabled_kinds() {
  std::shared_lock<std::shared_mutex> lock(cfg_lock);
  return {cfg.updates_enabled, cfg.system_upd_enabled};
}

std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += name + "\n";
  return text;
}

// The notice has no buttons and is shown without waiting for input. The caller owns it and must
// pass it to end_notice exactly once on each path.
MessageBox *wait_notice(Screen *view, const char *title, const char *text) {
  auto *notice = new MessageBox;
  notice->Init(view, title, text, 0, -1, WAIT_MBOX_ATTRS, 40, 0, false);
  notice->Show();
  return notice;
}

void end_notice(MessageBox *notice) {
  notice->Hide();
  notice->Destroy();
  delete notice;
  // Keys typed while the notice was up are dropped, so they cannot answer the next box.
  flushinp();
}

void show_update_failure(Screen *view, const char *message) {
  MessageBox box;
  box.Init(view, "Appliance update has failed", "Failed to update Zorv Trove Cache Appliance:",
           1u << BUTTON_OK, BUTTON_OK, ERROR_MBOX_ATTRS, 0, 60, true);
  box.AddText(message);
  box.Run();
  box.Destroy();
}

void show_box(Screen *view, const char *title, const char *text, int minimum, int wrap,
              const MessageBoxAttrs &attrs) {
  MessageBox box;
  box.Init(view, title, text, 1u << BUTTON_OK, BUTTON_OK, attrs, minimum, wrap, true);
  box.Run();
  box.Destroy();
}

// Shows "Waiting for service daemon" until the console is connected again.
void wait_for_daemon(Screen *view) {
  if (daemon_connected()) return;
  MessageBox box;
  box.Init(view, "Waiting for service daemon",
           "Please wait for re-establishing connection to service daemon", 1u << BUTTON_OK,
           BUTTON_OK, WAIT_MBOX_ATTRS, 0, 0, true);
  box.Show();
  // There is no time limit: this returns only when the connection is back. Keys pressed meanwhile
  // are thrown away each second.
  while (!daemon_connected()) {
    sleep(1);
    flushinp();
  }
  box.Hide();
  box.Destroy();
}

// Returns false without a message when a system update is running or the list cannot be fetched,
// and the action then does nothing. No is the preselected button.
bool update_confirmed(Screen *view) {
  if (sys_upg_in_progress) return false;
  std::vector<std::string> packages;
  std::string product_version, os_version;
  if (!fetch_update_list(&packages, &product_version, &os_version)) return false;
  const UpdateKinds kinds = enabled_kinds();
  Dialog dialog;
  dialog.Init(view, "Perform appliance update", (1u << BUTTON_NO) | (1u << BUTTON_YES), BUTTON_NO,
              SET_DIALOG_ATTRS, 0);
  if (offers_product_updates() && kinds.product && !product_version.empty()) {
    const std::string text =
        "Zorv Trove Cache package will be updated to the version " + product_version;
    dialog.content->Add(new Text(text.c_str(), SET_DIALOG_LABEL_ATTRS.enabled, 50, 0));
    dialog.content->Add(new Space(0, 1));
  }
  if (offers_system_updates() && kinds.system && !packages.empty()) {
    dialog.content->Add(
        new Label("The following OS packages will be updated:", SET_DIALOG_LABEL_ATTRS));
    dialog.content->Add(new TextView(SYSUPDLIST_TEXTVIEW_ATTRS, 50, 10, joined(packages).c_str()));
    dialog.content->Add(new Space(0, 1));
  }
  dialog.content->Add(new Label("Continue with update?", SET_DIALOG_LABEL_ATTRS));
  const bool yes = dialog.Run() == BUTTON_YES;
  dialog.Destroy();
  return yes;
}

void update_operating_system(Screen *view) {
  MessageBox *notice = wait_notice(view, "Updating Zorv Trove Cache operating system",
                                   "Please wait for operating system update to complete");
  std::vector<std::string> packages;
  std::string product_version, os_version;
  // The list is fetched again because update_confirmed keeps none of it.
  if (!fetch_update_list(&packages, &product_version, &os_version)) {
    end_notice(notice);
    show_update_failure(view, "Cannot obtain packages list");
    return;
  }
  buffer *err = nullptr;
  sys_upg_in_progress = 1;
  const i64 result = yum_update(packages, &err);
  sys_upg_in_progress = 0;
  end_notice(notice);
  // The low 32 bits hold the error code and the restart advice is tested apart from them. A result
  // with a zero low half and the advice bit set is therefore a success that adds a recommendation,
  // while a low half of 1 is a failure.
  if ((result & 0xFFFFFFFF) != 0) {
    show_command_error(view, "Operating system update has failed",
                       "Error during installing updates:", err);
  } else {
    // An empty version is not written, so the stored one stays.
    if (!os_version.empty()) os_update_version_write(os_version.c_str());
    if (result & static_cast<i64>(YUM_RESTART_ADVISED))
      show_box(view, "Operating system update successful",
               "We recommend to restart this machine for update to take effect.", 40, 40,
               ERROR_MBOX_ATTRS);
  }
  BufferFree(err);
  std::lock_guard<std::mutex> lock(sec_status_lock);
  // The bit is cleared after a failed yum run too, but not when the list could not be fetched. The
  // cast comes before the complement so that the mask is 64 bits wide; a 32-bit unsigned
  // complement would also clear the upper half of the status.
  security_status &= ~static_cast<u64>(STATUS_SYSTEM_UPDATES);
}

// Installs the package the daemon downloaded; whether it succeeded (a
// successful one re-executes the console and does not return).
bool update_product(Screen *view) {
  MessageBox *notice = wait_notice(view, "Updating Zorv Trove Cache package",
                                   "Please wait for package update to complete");
  std::string directory, package;
  char tmpdir[4096];
  qor_get_tmpdir(tmpdir, sizeof tmpdir);
  // rpm runs and the directory is removed only for the daemon's download.
  if (!fetch_product_package(&directory, &package) ||
      !product_package_acceptable(tmpdir, directory, package)) {
    end_notice(notice);
    show_update_failure(view, "Error fetching Zorv Trove Cache package file");
    return false;
  }
  // Reconnecting is allowed from before rpm runs until wait_for_daemon is done, since that wait
  // ends only once the console is connected again.
  set_reconnect_allowed(true);
  buffer *err = nullptr;
  const int result = rpm_upgrade(package.c_str(), &err);
  // The download is removed whether rpm succeeded or not, and a failed removal is only logged; it
  // does not change the outcome of the update.
  if (remove_path(directory.c_str(), 1) != 0) {
    EventLogArg file("File", package.c_str());
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventRemoveFailed, &file, &reason);
  }
  end_notice(notice);
  bool done = false;
  if (result != 0) {
    std::string message;
    if (err && BufferLength(err) > 0)
      message = "Error upgrading Zorv Trove Cache package: " +
                std::string(BufferData(err), BufferLength(err));
    else
      message = "Error upgrading Zorv Trove Cache package, error code " + std::to_string(result);
    // The limit covers the whole message: the 42-character introduction leaves room for 213 bytes
    // of rpm's text.
    if (message.size() > kRpmMessageLimit) message.resize(kRpmMessageLimit);
    show_update_failure(view, message.c_str());
    wait_for_daemon(view);
  } else {
    show_box(view, "Console restart required",
             "The constole will be now restarted to the new version", 0, 0, WAIT_MBOX_ATTRS);
    syscon_reexec();
    // Reached only if the re-execution came back; the true result then lets the caller clear the
    // product bit.
    done = true;
  }
  set_reconnect_allowed(false);
  BufferFree(err);
  return done;
}

}  // namespace

void appliance_update_status(void *, MenuItem *, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  const AttrPair attrs = view->StatusAttrs();
  view->ClearStatus();
  view->AddStatus(
      new Text("Perform update of Zorv Trove Cache Appliance", attrs.enabled, view->StatusWidth(), 0));
  std::vector<std::string> packages;
  std::string product_version, os_version;
  // While a system update runs, or when the list cannot be fetched, the pane keeps just the
  // description.
  if (!sys_upg_in_progress && fetch_update_list(&packages, &product_version, &os_version)) {
    const UpdateKinds kinds = enabled_kinds();
    char line[256];
    if (offers_product_updates() && kinds.product && !product_version.empty()) {
      // snprintf cuts an overlong version to fit the buffer.
      snprintf(line, sizeof line, "Version %s is available", product_version.c_str());
      view->AddStatus(new Space(0, 1));
      view->AddStatus(new Panel(&view->windows, AlignLeft, true,
                                {new Space(2, 1), new Label(line, attrs)}));
    }
    if (offers_system_updates() && kinds.system && !packages.empty()) {
      snprintf(line, sizeof line, "%lu system updates are available",
               static_cast<unsigned long>(packages.size()));
      view->AddStatus(new Space(0, 1));
      view->AddStatus(new Panel(&view->windows, AlignLeft, true,
                                {new Space(2, 1), new Label(line, attrs)}));
    }
  }
  view->ShowStatus();
}

void appliance_update_action(void *, MenuItem *, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  if (!update_confirmed(view)) return;
  const UpdateKinds kinds = enabled_kinds();
  // The status is copied and the lock released before any update starts: update_operating_system
  // takes the same non-recursive mutex and would deadlock if it were still held here.
  u64 status;
  {
    std::lock_guard<std::mutex> lock(sec_status_lock);
    status = security_status;
  }
  if (offers_system_updates() && kinds.system && (status & STATUS_SYSTEM_UPDATES))
    update_operating_system(view);
  if (offers_product_updates() && kinds.product && (status & STATUS_PRODUCT_UPDATE) &&
      update_product(view)) {
    std::lock_guard<std::mutex> lock(sec_status_lock);
    security_status &= ~static_cast<u64>(STATUS_PRODUCT_UPDATE);
  }
  // Reached after failed updates as well, so the displayed state and the daemon's list are renewed
  // either way.
  refresh_status();
  request_updates_check();
}
