// "vShield registration": the registration state in the status pane, and
// the form that registers the appliance with vShield or unregisters it
// through the VM settings script.
#include <mutex>
#include <string>

#include "syscon/console_settings.h"
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/command_error.h"
#include "syscon/screens/form_layout.h"
#include "syscon/screens/menu_rows.h"
#include "syscon/state_files.h"
#include "syscon/text_checks.h"
#include "syscon/vmset.h"
#include "syscon/widgets/dialog.h"
#include "syscon/widgets/reactions.h"
#include "syscon/widgets/text.h"

namespace {

// The stored registration record, when there was one.
struct StoredRecord {
  // Stays false when a start-up address is known, because vshield_action then skips the file. The
  // stored auditor fields are passed to the script only when this is true.
  bool loaded = false;
  std::string address, auditor_user, auditor_password;
  // Clears the stored password on every way out of vshield_action. The script arguments point into
  // this record, so it has to outlive the run.
  ~StoredRecord() { wipe_string(&auditor_password); }
};

// Returns a pointer into text, so text must stay alive and unchanged while the result is in use.
// Empty or absent text becomes a null pointer, which marks the argument as not given.
const char *given(const std::string &text, bool present) {
  return present && !text.empty() ? text.c_str() : nullptr;
}

struct RunTexts {
  const char *notice_title, *notice_text, *fail_title, *fail_text, *done_title, *done_text;
};

// The texts are matched by position: first the wait notice, then the failure box, then the success
// box, with title before text in each pair.
constexpr RunTexts kRegister = {
    "Registering to vShield", "Please wait for vShield registration to complete",
    "vShield registration failed", "An error occured during registration to vShield:",
    "vShield registration successful", "Appliance has been successfully registered to vShield"};
constexpr RunTexts kUnregister = {
    "Unregistering from vShield", "Please wait for unregistering from vShield",
    "vShield unregistration failed", "An error occured during unregistration from vShield:",
    "vShield unregistration successful",
    "Appliance has been successfully unregistered from vShield"};

// Runs the script with a wait notice; whether it succeeded (failures shown).
bool run_with_notice(Screen *view, const RunTexts &texts, vmset_op op, const vshield_args &args) {
  // The notice is shown rather than run, so control comes back at once and the script can work
  // while the text is on the screen.
  MessageBox notice;
  notice.Init(view, texts.notice_title, texts.notice_text, 0, -1, WAIT_MBOX_ATTRS, 40, 0, false);
  notice.Show();
  buffer *err = nullptr;
  const int result =
      vmset_run(nullptr, &err, false, false, false, op, &args, nullptr, nullptr, nullptr, 0);
  // The notice is taken down before the failure or success box opens over the same view.
  notice.Hide();
  notice.Destroy();
  if (result != 0) show_command_error(view, texts.fail_title, texts.fail_text, err);
  // Freed only here because the failure box above still reads the script's error output.
  BufferFree(err);
  if (result != 0) return false;
  MessageBox done;
  done.Init(view, texts.done_title, texts.done_text, 1u << BUTTON_OK, BUTTON_OK, WAIT_MBOX_ATTRS, 0,
            0, true);
  done.Run();
  done.Destroy();
  return true;
}

}  // namespace

void vshield_status(void *, MenuItem *, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  // Has to come before the switch, since this call is what sets registered_to_vshield. Passing
  // false reuses the state found earlier, so drawing the pane again does not run the script each
  // time.
  const std::string address = refresh_registration_state(false);
  std::string state;
  switch (registered_to_vshield) {
    case NOT_REGISTERED: state = "- not registered to vShield"; break;
    case VSHIELD_UNREACHABLE: state = "- vShield is not reachable at address " + address; break;
    case REGISTERED: state = "- registered to vShield at address " + address; break;
    default: state = "N/A"; break;
  }
  const AttrPair attrs = view->StatusAttrs();
  const int width = view->StatusWidth();
  view->ClearStatus();
  view->AddStatus(new Text("Register this Zorv Trove Cache Appliance to VMware vShield",
                           attrs.enabled, width, 0));
  view->AddStatus(new Space(0, 1));
  view->AddStatus(new Label("Current vShield registration status:", attrs));
  // Two columns narrower than the pane, to make room for the two-column space placed to its left.
  auto *line = new Text(state.c_str(), attrs.enabled, width - 2, 0);
  view->AddStatus(new Panel(&view->windows, AlignLeft, true, {new Space(2, 1), line}));
  view->ShowStatus();
}

// Prefills the address, runs the dialog until it is left or its input passes the checks, then runs
// the script for the chosen button. Only a successful run changes the stored file and forces a new
// registration check; after a failure both stay as they were.
void vshield_action(void *, MenuItem *, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  StoredRecord record;
  std::string initial;
  {
    // Held just long enough to copy the address, so neither the file read nor the dialog runs
    // under the lock.
    std::lock_guard<std::mutex> lock(vshield_info_lock);
    initial = vshield_addr;
  }
  // The file is consulted only when start-up gave no address. The auditor name and password read
  // with it are used later, for the script call and for the file written after registering.
  if (initial.empty()) {
    record.loaded =
        vshield_info_read(&record.address, &record.auditor_user, &record.auditor_password);
    initial = record.address;
  }
  Dialog dialog;
  dialog.Init(view, "vShield registration",
              (1u << BUTTON_CANCEL) | (1u << BUTTON_UNREGISTER) | (1u << BUTTON_REGISTER),
              BUTTON_REGISTER, SET_DIALOG_ATTRS, 0);
  auto *address = new EditBox(SET_DIALOG_EDITBOX_ATTRS, false, 25, initial.c_str());
  auto *user = new EditBox(SET_DIALOG_EDITBOX_ATTRS, false, 25, nullptr);
  auto *password = new EditBox(SET_DIALOG_EDITBOX_ATTRS, true, 25, nullptr);
  auto *show =
      new CheckBox("Show password", false, SET_DIALOG_CBOX_ATTRS, react_show_typed_text, password);
  dialog.content->Add(form_columns(&view->windows,
                                   {"vShield address:", "vShield username:", "vShield password:"},
                                   {address, user, password, show}));
  int choice;
  // Bad input shows an error and runs the same dialog again; any button other than the two actions
  // leaves at once without a check. An empty password is let through to the script.
  for (;;) {
    choice = dialog.Run();
    if (choice != BUTTON_REGISTER && choice != BUTTON_UNREGISTER) break;
    if (!*address->GetText() || !hostname_is_valid(address->GetText())) {
      show_error_box(view, "Invalid vShield address", "Invalid address entered");
    } else if (!*user->GetText()) {
      show_error_box(view, "Invalid username", "Please enter non-empty username");
    } else {
      break;
    }
  }
  if (choice == BUTTON_REGISTER || choice == BUTTON_UNREGISTER) {
    const std::string entered = address->GetText(), name = user->GetText();
    std::string secret = password->GetText();
    // Holds bare pointers into the strings above and into record, so none of them may change or go
    // away before run_with_notice returns.
    const vshield_args args = {entered.c_str(), name.c_str(), secret.c_str(),
                               given(record.auditor_user, record.loaded),
                               given(record.auditor_password, record.loaded)};
    if (choice == BUTTON_UNREGISTER) {
      // Deleting the auditor needs its name, so that operation is chosen only when the file
      // supplied one; otherwise the plain unregistration runs.
      const vmset_op op = record.loaded && !record.auditor_user.empty()
                              ? VMSET_UNREGISTER_DELETE_AUDITOR
                              : VMSET_UNREGISTER;
      if (run_with_notice(view, kUnregister, op, args)) {
        // Three empty texts make vshield_info_write remove the file.
        vshield_info_write("", "", "");
        // Forced, because an earlier check would otherwise let the old state stand.
        refresh_registration_state(true);
      }
    } else if (run_with_notice(view, kRegister, VMSET_REGISTER, args)) {
      {
        // Guards the start-up auditor values read below. The block must end before
        // refresh_registration_state, which may take this same non-recursive mutex.
        std::lock_guard<std::mutex> lock(vshield_info_lock);
        const std::string &auditor_user =
            record.auditor_user.empty() ? vshield_auditor_uname : record.auditor_user;
        // A copy, not a reference like the name above, so wiping it leaves the shared start-up
        // password and the record intact.
        std::string auditor_password =
            record.auditor_password.empty() ? vshield_auditor_psw : record.auditor_password;
        vshield_info_write(entered, auditor_user, auditor_password);
        wipe_string(&auditor_password);
      }
      refresh_registration_state(true);
    }
    // Wiped after both branches, when args no longer needs the pointer into it.
    wipe_string(&secret);
  }
  // Must come before Destroy, while the edit box still exists.
  password->Wipe();
  dialog.Destroy();
}
