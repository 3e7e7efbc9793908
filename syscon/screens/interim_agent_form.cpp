// Interim agent rows and installation form: an empty pane, no action, and
// a form that reports failure until the agent's form exists.
#include "syscon/screens/agent_install.h"
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/menu_rows.h"

void agent_reset_status(void *, MenuItem *, void *view) {
  static_cast<CfgView *>(view)->ClearStatus();
  static_cast<CfgView *>(view)->ShowStatus();
}

void agent_reset_action(void *, MenuItem *, void *) {}

int agent_install_dialog(Screen *, buffer **, buffer **, bool) { return -1; }
