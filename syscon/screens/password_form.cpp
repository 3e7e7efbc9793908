// "Change administrator password": the password that unlocks the console,
// stored as its hash.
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
#include "syscon/widgets/dialog.h"

namespace {

// The note under the fields wraps at the width of the widest field row.
constexpr int kNoteWidth = 42;

// What a new password is stored as: its hash, or empty for none.
bool stored_form(const char *password, std::string *stored) {
  // An empty new password is allowed and means that no password is set; SummView::Login() then
  // lets everyone in without asking.
  if (!*password) {
    stored->clear();
    return true;
  }
  *stored = admin_password_hash(password);
  // An empty hash must count as a failure: stored as it is, it would read as "no password" and
  // leave the console open.
  return !stored->empty();
}

// Checks the old password, the length and the confirmation, in that order, and stops at the first
// that fails. cfg is changed only after all have passed and the hash has been made.
void change_password(CfgView *view, EditBox *old_box, EditBox *new_box, EditBox *confirm,
                     const std::string &current) {
  // old_box is null when no password is set. The test of current comes first so that the null
  // pointer is never used.
  if (!current.empty() && !admin_password_matches(old_box->GetText(), current)) {
    show_error_box(view, "Invalid old password", "Invalid old password entered");
    return;
  }
  if (refuse_long_password(view, "Invalid new password", new_box->GetText())) return;
  // The conversion to std::string makes this compare the text; two plain pointers would differ
  // even for equal passwords.
  if (std::string(new_box->GetText()) != confirm->GetText()) {
    show_error_box(view, "Invalid new password", "Passwords do not match");
    return;
  }
  std::string stored;
  if (!stored_form(new_box->GetText(), &stored)) {
    show_store_refused(view, "plugins.syscon");
    return;
  }
  {
    // Writers take the lock exclusively, while Login() and admin_password_action() share it for
    // reading. It is released before the settings are stored.
    std::unique_lock<std::shared_mutex> lock(cfg_lock);
    cfg.admin_password = stored;
  }
  if (!store_syscon_settings()) show_store_refused(view, "plugins.syscon");
}

}  // namespace

void admin_password_action(void *, MenuItem *, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  std::string current;
  {
    // A copy is taken so that the lock is not held while the dialog is open. The copy also decides
    // which fields the form shows and is what the old password is compared with.
    std::shared_lock<std::shared_mutex> lock(cfg_lock);
    current = cfg.admin_password;
  }
  Dialog dialog;
  dialog.Init(view, "Change administrator password", (1u << BUTTON_CANCEL) | (1u << BUTTON_OK),
              BUTTON_OK, SET_DIALOG_ATTRS, 0);
  auto *old_box = new EditBox(SET_DIALOG_EDITBOX_ATTRS, true, 20, nullptr);
  auto *new_box = new EditBox(SET_DIALOG_EDITBOX_ATTRS, true, 20, nullptr);
  auto *confirm = new EditBox(SET_DIALOG_EDITBOX_ATTRS, true, 20, nullptr);
  // With no password set there is nothing to confirm, so the old-password box is left out. It is
  // never handed to a panel, so it is deleted here, and the null pointer tells the later code that
  // it does not exist.
  if (current.empty()) {
    delete old_box;
    old_box = nullptr;
    dialog.content->Add(form_columns(&view->windows, {"New password:", "Confirm new password:"},
                                     {new_box, confirm}));
  } else {
    dialog.content->Add(form_columns(&view->windows,
                                     {"Old password:", "New password:", "Confirm new password:"},
                                     {old_box, new_box, confirm}));
  }
  dialog.content->Add(new Space(0, 1));
  dialog.content->Add(password_limit_note(kNoteWidth));
  if (dialog.Run() == BUTTON_OK) change_password(view, old_box, new_box, confirm, current);
  // Runs after Cancel as well as OK, and before Destroy(), while the boxes can still be reached.
  // The copied hash is wiped too.
  for (EditBox *box : {old_box, new_box, confirm})
    if (box) box->Wipe();
  wipe_string(&current);
  dialog.Destroy();
}
