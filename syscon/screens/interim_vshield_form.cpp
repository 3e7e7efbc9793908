// Interim vShield registration row: an empty pane and no action until its
// form exists.
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/menu_rows.h"

void vshield_status(void *, MenuItem *, void *view) {
  static_cast<CfgView *>(view)->ClearStatus();
  static_cast<CfgView *>(view)->ShowStatus();
}

void vshield_action(void *, MenuItem *, void *) {}
