// Interim system-log access row: an empty pane and no action until the access
// form exists.
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/menu_rows.h"

void system_logs_status(void *, MenuItem *, void *view) {
  static_cast<CfgView *>(view)->ClearStatus();
  static_cast<CfgView *>(view)->ShowStatus();
}

void system_logs_action(void *, MenuItem *, void *) {}
