// Interim appliance update row: an empty pane and no action until the update
// exists.
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/menu_rows.h"

void appliance_update_status(void *, MenuItem *, void *view) {
  static_cast<CfgView *>(view)->ClearStatus();
  static_cast<CfgView *>(view)->ShowStatus();
}

void appliance_update_action(void *, MenuItem *, void *) {}
