// Interim module reload and update: nothing is reloaded, and an update run
// fails, until the module update lands.
#include "daemon/tasks/module_reload.h"

void reload_av_modules() {}

int update_av_modules(int, int, int, int) { return 1; }
