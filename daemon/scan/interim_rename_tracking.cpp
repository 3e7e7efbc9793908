// Interim rename tracking: nothing is kept yet, so nothing expires.
#include "daemon/scan/rename_tracking.h"

void rename_clean() {}
