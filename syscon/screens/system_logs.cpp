// "Access system logs": whether SFTP access to the system logs is on, with
// the SSH host-key fingerprints, and the form that switches it and sets
// the password of the account "logs".
#include <mutex>
#include <shared_mutex>
#include <string>

#include "syscon/admin_password.h"
#include "syscon/console_settings.h"
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/command_error.h"
#include "syscon/screens/form_layout.h"
#include "syscon/screens/menu_rows.h"
#include "syscon/screens/password_limit.h"
#include "syscon/sftp_access.h"
#include "syscon/widgets/console_flags.h"
#include "syscon/widgets/dialog.h"
#include "syscon/widgets/reactions.h"
#include "syscon/widgets/text.h"

namespace {

// The note under the fields wraps at the width of the access box's row.
constexpr int kNoteWidth = 42;

// Computed once each; an empty one is tried again the next time.
std::string rsa_fingerprint, dsa_fingerprint;

// The fingerprint is indented six columns and wrapped at 30, so a long one runs over several lines
// under its caption. An empty one still gets its caption, with nothing beside it.
void add_fingerprint(CfgView *view, const char *label, const std::string &fingerprint) {
  const AttrPair attrs = view->StatusAttrs();
  view->AddStatus(new Space(0, 1));
  view->AddStatus(new Label(label, attrs));
  view->AddStatus(new Panel(&view->windows, AlignLeft, true,
                            {new Space(6, 1), new Text(fingerprint.c_str(), attrs.enabled, 30, 0)}));
}

// A text from the command wins over the number; the code shows only when there is none. With code
// 5 and no text, "Error enabling SFTP access" becomes "Error enabling SFTP access: error code 5".
void show_sftp_error(Screen *view, const char *message, int code, const std::string &text) {
  Dialog dialog;
  dialog.Init(view, "Cannot change SFTP settings", 1u << BUTTON_OK, BUTTON_OK,
              ERROR_MBOX_ATTRS.dialog, 0);
  const std::string line = text.empty() ? std::string(message) + ": error code " +
                                              std::to_string(code)
                                        : std::string(message) + ": " + text;
  dialog.content->Add(new Text(line.c_str(), ERROR_MBOX_ATTRS.text, 60, 0));
  dialog.Run();
  dialog.Destroy();
}

// Only the empty password of a switch-on ends here; one over the limit goes to
// refuse_long_password(). The note on length and mixed characters is advice: refused() does not
// test for it.
void show_invalid_password(Screen *view) {
  Dialog dialog;
  dialog.Init(view, "Invalid password", 1u << BUTTON_OK, BUTTON_OK, ERROR_MBOX_ATTRS.dialog, 0);
  dialog.content->Add(new Label("Please enter non-empty password.",
                                {ERROR_MBOX_ATTRS.text, ERROR_MBOX_ATTRS.text}));
  dialog.content->Add(new Space(0, 1));
  dialog.content->Add(new Text("Note that strong password should have at least 8 characters and "
                               "consist of mixed-case characters and numbers.",
                               ERROR_MBOX_ATTRS.text, 60, 0));
  dialog.Run();
  dialog.Destroy();
}

void show_password_changed(Screen *view) {
  Dialog dialog;
  dialog.Init(view, "Password changed", 1u << BUTTON_OK, BUTTON_OK, ERROR_MBOX_ATTRS.dialog, 0);
  dialog.content->Add(new Text("SFTP password has been changed.", ERROR_MBOX_ATTRS.text, 60, 0));
  dialog.Run();
  dialog.Destroy();
}

// Switching access on needs a password, and a typed one must fit the
// limit; a refusal shows its box and answers true.
bool refused(Screen *view, bool was_on, const CheckBox *access, EditBox *password) {
  const char *typed = password->GetText();
  // An empty box fails only on the way from off to on; with access already on it means that the
  // password stays.
  if (!was_on && access->checked && !*typed) {
    show_invalid_password(view);
    return true;
  }
  // This runs whatever the check box says, so a text over the limit is refused even when access is
  // being switched off.
  return refuse_long_password(view, "Invalid password", typed);
}

// Runs the switch the form asks for; false when nothing is to be stored.
bool switch_access(Screen *view, bool was_on, bool on, const std::string &typed,
                   const std::string &stored) {
  std::string error;
  int result;
  // Off and staying off: no command runs and a typed password is ignored, because false keeps the
  // caller from storing it.
  if (!was_on && !on) return false;
  if (!was_on) {
    // The notice has no buttons and is shown, not run, so it stands on the screen while
    // sftp_enable() works. It is taken down before an error box can open.
    MessageBox notice;
    notice.Init(view, "Starting SFTP services", "Please wait for SFTP services to start", 0, -1,
                WAIT_MBOX_ATTRS, 40, 0, false);
    notice.Show();
    result = sftp_enable(typed.c_str(), &error);
    notice.Hide();
    notice.Destroy();
    if (result != 0) show_sftp_error(view, "Error enabling SFTP access", result, error);
    return result == 0;
  }
  if (on) {
    // An empty box keeps the password; the same one again changes nothing.
    if (typed.empty() || admin_password_matches(typed.c_str(), stored)) return false;
    // Access is already on here, so this second use of sftp_enable() serves to set the new
    // password.
    result = sftp_enable(typed.c_str(), &error);
    if (result != 0) {
      show_sftp_error(view, "Error changing SFTP settings", result, error);
      return false;
    }
    show_password_changed(view);
    return true;
  }
  result = sftp_disable(&error);
  if (result != 0) show_sftp_error(view, "Error disabling SFTP access", result, error);
  return result == 0;
}

}  // namespace

// Rebuilds the status pane from nothing on each call. The setting is copied under the shared lock,
// which is released before the pane is touched or a key file is read.
void system_logs_status(void *, MenuItem *row, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  int enabled;
  {
    std::shared_lock<std::shared_mutex> lock(appl_cfg_lock);
    enabled = appl_cfg.ssh_enabled;
  }
  const AttrPair attrs = view->StatusAttrs();
  view->ClearStatus();
  view->AddStatus(new Text(row->enabled.load() ? "Enable SFTP access to system logs"
                                               : ENFORCED_SETTING_TEXT,
                           attrs.enabled, view->StatusWidth(), 0));
  view->AddStatus(new Space(0, 1));
  view->AddStatus(new Label("Current SFTP status:", attrs));
  if (enabled) {
    view->AddStatus(new Label("    - enabled", attrs));
    // The fingerprints are looked up only while access is on, and one that was found is kept for
    // the life of the process.
    if (rsa_fingerprint.empty())
      ssh_key_fingerprint("/etc/ssh/ssh_host_rsa_key.pub", &rsa_fingerprint);
    if (dsa_fingerprint.empty())
      ssh_key_fingerprint("/etc/ssh/ssh_host_dsa_key.pub", &dsa_fingerprint);
    add_fingerprint(view, "    RSA Fingerprint:", rsa_fingerprint);
    add_fingerprint(view, "    DSA Fingerprint:", dsa_fingerprint);
  } else {
    view->AddStatus(new Label("    - disabled", attrs));
  }
  view->ShowStatus();
}

void system_logs_action(void *, MenuItem *, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  Dialog dialog;
  dialog.Init(view, "SFTP access to the system logs", (1u << BUTTON_APPLY) | (1u << BUTTON_CLOSE),
              BUTTON_APPLY, SET_DIALOG_ATTRS, 0);
  // Both are a snapshot taken as the dialog opens; refused() and switch_access() compare with it,
  // not with what appl_cfg may hold by the time Apply is pressed.
  bool was_on;
  std::string stored;
  {
    std::shared_lock<std::shared_mutex> lock(appl_cfg_lock);
    was_on = appl_cfg.ssh_enabled != 0;
    stored = appl_cfg.ssh_password;
  }
  // The stored value is a hash: the box starts empty.
  auto *password = new EditBox(SET_DIALOG_EDITBOX_ATTRS, true, 20, nullptr);
  auto *show =
      new CheckBox("Show password", false, SET_DIALOG_CBOX_ATTRS, react_show_typed_text, password);
  Panel *credentials = form_columns(&view->windows, {"SFTP username:", "SFTP password:"},
                                    {new Label("logs", SET_DIALOG_LABEL_ATTRS), password, show});
  auto *access = new CheckBox("Enable SFTP access to the system logs", was_on,
                              SET_DIALOG_CBOX_ATTRS, react_log_access_password, credentials);
  dialog.content->Add(access);
  dialog.content->Add(new Space(0, 1));
  dialog.content->Add(credentials);
  dialog.content->Add(new Space(0, 1));
  dialog.content->Add(password_limit_note(kNoteWidth));
  // Called once by hand, so that the credentials match the check box's starting state before the
  // dialog runs.
  react_log_access_password(access, credentials);
  int choice;
  // Keeping access on or switching it off with an empty box keeps the
  // stored password.
  while ((choice = dialog.Run()) == BUTTON_APPLY && refused(view, was_on, access, password)) {
  }
  if (choice == BUTTON_APPLY) {
    const bool on = access->checked;
    std::string typed = password->GetText();
    // The system is switched first. Only when that succeeds is anything written to appl_cfg, so a
    // failed command leaves the stored settings as they were.
    if (switch_access(view, was_on, on, typed, stored)) {
      {
        std::unique_lock<std::shared_mutex> lock(appl_cfg_lock);
        // Each enforced value is left alone on its own: with only ssh_enabled enforced, a typed
        // password is still hashed and stored.
        if (!appl_enforce.ssh_enabled) appl_cfg.ssh_enabled = on ? 1 : 0;
        if (!appl_enforce.ssh_password && !typed.empty()) {
          wipe_string(&appl_cfg.ssh_password);
          appl_cfg.ssh_password = admin_password_hash(typed.c_str());
        }
      }
      if (!store_appliance_settings()) show_store_refused(view, "daemon.settings.appliance");
    }
    wipe_string(&typed);
  }
  // Close comes here as well, so the copied hash and the text in the box are wiped on both ways
  // out, the box before Destroy() ends the dialog.
  wipe_string(&stored);
  password->Wipe();
  dialog.Destroy();
}
