// What tests of the desktop windows set up around an in-process scanner:
// settings with presentation mode available and off, the privileges and
// runtime flags read from them, the scanner's thread keys, and window waits
// long enough never to run out in a passing test. Made after the scanner,
// whose settings snapshot starts from empty settings; torn down before it.
#pragma once

#include <jansson.h>

#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/notify_windows.h"
#include "daemon/core/presentation_mode.h"
#include "daemon/core/scanner_keys.h"
#include "ipc/config_rpc.h"

namespace scanner_testing {

class DesktopWindowsSettings {
 public:
  static constexpr int kPatientMs = 60000;

  DesktopWindowsSettings() {
    fake_engine::Reset(json_pack("{s:{s:{s:{s:{s:b}}}}, s:{s:{s:{s:i, s:b}}}}", "runtime",
                                 "settings", "features", "presentation_mode", "enabled", true,
                                 "daemon", "settings", "presentation_mode", "timeout", 5,
                                 "auto_in_fullscreen", false));
    rpc_daemon_create("TROV", nullptr, nullptr);
    privileges_ = new RootOnlyPrivileges();
    ce_runtime_attach_nowatch();
    presentation_mode_attach(nullptr);
    keys_made_ = daemoncon_tsd || scanner_keys_create();
    notify_alert_wait_ms = kPatientMs;
    notify_action_wait_ms = kPatientMs;
  }
  ~DesktopWindowsSettings() {
    presentation_mode_release();
    ce_runtime_release();
    delete privileges_;
    rpc_api_destroy();
  }
  DesktopWindowsSettings(const DesktopWindowsSettings &) = delete;
  DesktopWindowsSettings &operator=(const DesktopWindowsSettings &) = delete;

  // Whether the scanner's thread keys exist.
  bool KeysMade() const { return keys_made_; }

 private:
  RootOnlyPrivileges *privileges_ = nullptr;
  bool keys_made_ = false;
};

}  // namespace scanner_testing
