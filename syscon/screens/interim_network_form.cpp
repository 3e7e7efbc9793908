// Interim network row: an empty pane and no action until the network form
// exists.
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/menu_rows.h"

void network_status(void *, MenuItem *, void *view) {
  static_cast<CfgView *>(view)->ClearStatus();
  static_cast<CfgView *>(view)->ShowStatus();
}

void network_action(void *, MenuItem *, void *) {}
