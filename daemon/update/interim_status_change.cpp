// Interim change mark: nothing reads the protection-status change flag
// until the guests' status timer does.
#include "daemon/update/update_settings.h"

void status_change_mark() {}
