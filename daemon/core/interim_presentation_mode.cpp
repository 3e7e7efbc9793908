// Interim presentation mode: the state is never updated, so it stays off.
#include "daemon/core/presentation_mode.h"

void presentation_mode_update() {}
