// The protection-status change mark: set whenever the protection status
// built for the management agent changed, taken by the guests' status timer.
#include "daemon/update/update_settings.h"

std::atomic<bool> protection_status_changed{false};

void status_change_mark() { protection_status_changed.store(true); }
