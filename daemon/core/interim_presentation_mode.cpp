// Interim full-screen answer: no full-screen report is kept for the status
// yet, so it stays off.
#include "daemon/core/presentation_mode.h"

bool fullscreen_mode_active() { return false; }
