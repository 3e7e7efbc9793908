// No update run exists yet that could be cancelled.
#include "daemon/update/update_control.h"

void cancel_update() {}
