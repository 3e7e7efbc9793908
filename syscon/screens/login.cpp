// The login dialog between the summary and the management view.
#include <curses.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "syscon/admin_password.h"
#include "syscon/console_settings.h"
#include "syscon/screens/summary_view.h"
#include "syscon/widgets/console_flags.h"
#include "syscon/widgets/dialog.h"

namespace {

// What a failed attempt costs before the next one can be made.
constexpr int kFailureDelayMilliseconds = 2000;
constexpr int kDelayStepMilliseconds = 100;

// Sleeps in short steps so that a set console_terminate_flag ends the wait within about 100 ms.
// Keys typed meanwhile are thrown away by flushinp(), so they cannot feed the next dialog.
void failure_delay() {
  for (int waited = 0; waited < kFailureDelayMilliseconds && !console_terminate_flag;
       waited += kDelayStepMilliseconds)
    napms(kDelayStepMilliseconds);
  flushinp();
}

}  // namespace

// With no password stored the answer is true and no dialog appears. Otherwise only the Login
// button with a matching password gives true; a wrong one costs the delay and an error box.
bool SummView::Login() {
  {
    std::shared_lock<std::shared_mutex> lock(cfg_lock);
    if (cfg.admin_password.empty()) return true;
  }
  Dialog dialog;
  dialog.Init(this, "Login to the management mode", (1u << BUTTON_CANCEL) | (1u << BUTTON_LOGIN),
              BUTTON_LOGIN, AUTH_DIALOG_ATTRS, 0);
  auto *password = new EditBox(LOGIN_EDITBOX_ATTRS, true, 30, nullptr);
  dialog.content->Add(new Panel(&windows, AlignLeft, true,
                                {new Label("Password:", {256, 256}), new Space(1, 1), password}));
  bool accepted = false;
  if (dialog.Run() == BUTTON_LOGIN) {
    {
      // The lock covers the comparison only, so writers of cfg are not held up while the dialog
      // waits for input.
      std::shared_lock<std::shared_mutex> lock(cfg_lock);
      accepted = admin_password_matches(password->GetText(), cfg.admin_password);
    }
    // Wiped before the delay, so the typed password does not stay in the box for those two
    // seconds.
    password->Wipe();
    if (!accepted) {
      failure_delay();
      show_error_box(this, "Authentication failed", "Invalid password entered");
    }
  }
  dialog.Destroy();
  return accepted;
}
