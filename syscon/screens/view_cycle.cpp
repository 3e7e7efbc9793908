// The view cycle: the summary while the console is locked, the login, the
// management view once unlocked, and what the console reports each time it
// shows the summary again (the guest network interface, the start-up run of
// the VM settings script, the status flags).
#include "syscon/screens/view_cycle.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_type.h"
#include "syscon/console_settings.h"
#include "syscon/screens/agent_install.h"
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/enforced.h"
#include "syscon/screens/summary_view.h"
#include "syscon/screens/views.h"
#include "syscon/state_files.h"
#include "syscon/system_routines.h"
#include "syscon/text_checks.h"
#include "syscon/widgets/console_flags.h"
#include "syscon/widgets/dialog.h"

namespace {

// Drives the console through two alternating phases: a locked one that shows the summary until a
// login succeeds, and an unlocked one that runs the management menu. The summary or menu on show
// is published through a global pointer under views_lock, and the pointer is cleared before the
// view is deleted. The first locked phase also works through the start-up script's result: it
// takes the vShield values where guest protection is offered, reports a failure and frees the
// buffers. Setting console_halting_flag ends the cycle.
constexpr u32 kEventScriptFailed = 0x15100185;
constexpr PaneAttrs kPaneAttrs = {768, 512};
constexpr MenuAttrs kMenuAttrs = {768, 768, 1792, 1536};

bool offers_guest_protection() { return zorvs_itype && zorvs_itype->sva_enabled; }

std::string text_of(const buffer *output) {
  return output ? std::string(BufferData(output), BufferLength(output)) : std::string();
}

// Without an IPv4 address on eth1 the guests cannot reach the appliance.
void check_guest_interface(SummView *view) {
  char *ipv4 = nullptr;
  netif_addresses("eth1", &ipv4, nullptr);
  const bool present = ipv4 != nullptr;
  free(ipv4);
  if (present) return;
  MessageBox box;
  box.Init(view, "Failed to initialize network interface",
           "Cannot bring up network interface for communication with ESXi.",
           1u << BUTTON_SHUT_DOWN, BUTTON_SHUT_DOWN, ERROR_MBOX_ATTRS, 0, 64, false);
  box.AddBlank();
  box.AddText("This can happen if multiple instances of Zorv Trove Cache Appliance are present on "
              "the same host which is not a supported scenario.");
  box.AddBlank();
  box.AddText("Please see help for more information.");
  const int choice = box.Run();
  box.Destroy();
  // The flag is set only when system_halt() answers true; locked_period() then skips its loop and
  // the cycle ends.
  if (choice == BUTTON_SHUT_DOWN && system_halt()) console_halting_flag = 1;
}

// The vShield values the start-up run printed replace those kept.
void take_vshield_lines(const buffer *output) {
  const std::string text = text_of(output);
  const struct {
    const char *key;
    std::string *value;
  } kLines[] = {{"VSHIELD_ADDR:", &vshield_addr},
                {"VSHIELD_AUDITOR_UNAME:", &vshield_auditor_uname},
                {"VSHIELD_AUDITOR_PSW:", &vshield_auditor_psw}};
  // A key the output lacks leaves its old value standing. One lock spans all three lines, so a
  // reader holding it cannot see a half-finished update.
  std::lock_guard<std::mutex> lock(vshield_info_lock);
  for (const auto &line : kLines) {
    size_t length = 0;
    if (const char *value = text_line_value(text.c_str(), line.key, &length)) {
      wipe_string(line.value);
      line.value->assign(value, length);
    }
  }
}

// Without an error buffer the box says "unknown error." and no event is written.
void report_script_failure(SummView *view, const buffer *err) {
  std::string reason = err ? text_of(err) : std::string("unknown error.");
  if (err) {
    EventLogArg arg("Reason", reason.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventScriptFailed, &arg);
  }
  MessageBox box;
  box.Init(view, "Failed to apply VM parameters",
           "An error occured during applying the VM parameters:", 1u << BUTTON_OK, BUTTON_OK,
           ERROR_MBOX_ATTRS, 0, 60, false);
  box.content->Add(new Space(1, 1));
  for (const std::string &line : text_split_lines(reason.c_str())) box.AddText(line.c_str());
  box.Run();
  box.Destroy();
}

// The start-up run's result, on the first summary only.
void report_startup(SummView *view, startup_script_result *startup) {
  int status = startup->status;
  // Status 3 or 4 opens the agent dialog, whose result replaces the status: a 3 followed by 0
  // counts as success, while a 1 goes straight to the failure box. The script's error text is
  // cleared first, so that it does not turn up in a report about the dialog's own run.
  if (status == 3 || status == 4) {
    if (startup->err) BufferClear(startup->err);
    status = agent_install_dialog(view, &startup->out, &startup->err, status == 3);
  }
  if (status != 0)
    report_script_failure(view, startup->err);
  else
    console_agent_refresh_flag = 1;
}

void show_status_flags(SummView *view) {
  u64 status;
  {
    // The status is copied and this lock released before views_lock is taken, so the two are never
    // nested here.
    std::lock_guard<std::mutex> lock(sec_status_lock);
    status = security_status;
  }
  int flags = updates_available(status) ? STATUS_UPDATES_AVAILABLE : 0;
  if (offers_guest_protection() && registered_to_vshield == NOT_REGISTERED)
    flags |= STATUS_NOT_REGISTERED;
  std::lock_guard<std::mutex> lock(views_lock);
  if (flags != view->status_flags()) view->SetStatusFlags(flags);
}

// Shows the summary until the administrator unlocks the console (true) or
// the console ends (false).
bool locked_period(startup_script_result *startup) {
  SummView *view;
  {
    std::lock_guard<std::mutex> lock(views_lock);
    view = make_summary_view();
    current_summary = view;
  }
  view->Draw();
  if (offers_guest_protection()) {
    if (console_is_login_console && !console_no_check_if) check_guest_interface(view);
    if (startup && startup->ran && startup->out) take_vshield_lines(startup->out);
  }
  if (startup && startup->ran)
    report_startup(view, startup);
  else
    console_agent_refresh_flag = 1;
  if (startup) {
    // Freeing is followed by a reset, which leaves no dangling pointers in the caller's struct.
    BufferFree(startup->out);
    BufferFree(startup->err);
    *startup = startup_script_result();
  }
  if (offers_guest_protection()) refresh_registration_state(false);
  show_status_flags(view);
  view->Draw();
  bool unlocked = false;
  // A halt chosen in check_guest_interface() is seen here before the first Run(). A refused login
  // shows the summary again; a result other than SUMMARY_ENTER ends the cycle.
  while (!console_halting_flag) {
    const int result = view->Run();
    if (result != SUMMARY_ENTER) break;
    if (view->Login()) {
      unlocked = true;
      break;
    }
  }
  // Held through the delete, so a thread that uses current_summary under the lock never has the
  // view vanish beneath it.
  std::lock_guard<std::mutex> lock(views_lock);
  current_summary = nullptr;
  delete view;
  return unlocked;
}

void unlocked_period() {
  auto *view = new CfgView(kPaneAttrs, kMenuAttrs);
  view->BuildMenu();
  {
    std::lock_guard<std::mutex> lock(views_lock);
    current_menu = view->menu();
  }
  query_enforced_flags();
  refresh_status();
  view->Run();
  {
    // The menu comes from the view, so its pointer must be cleared before the view is deleted.
    std::lock_guard<std::mutex> lock(views_lock);
    current_menu = nullptr;
  }
  delete view;
}

}  // namespace

void run_view_cycle(startup_script_result *startup) {
  while (locked_period(startup)) {
    // The start-up result counts for the first pass only; later passes get null and just ask for
    // an agent refresh.
    startup = nullptr;
    unlocked_period();
    if (console_halting_flag || console_terminate_flag) break;
  }
}
