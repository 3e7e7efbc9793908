// Interim action after the last scan: nothing is counted down or cleared
// until the action's own settings and timer land.
#include "daemon/tasks/action_after_scan.h"

void action_after_last_scan_event(int) {}
