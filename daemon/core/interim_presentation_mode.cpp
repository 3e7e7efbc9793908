// Interim presentation mode: the state is never updated and no full-screen
// report is taken, so both stay off.
#include "daemon/core/presentation_mode.h"

void presentation_mode_update() {}
bool fullscreen_mode_active() { return false; }
