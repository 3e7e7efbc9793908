// Interim module reload: nothing is reloaded until the module update lands.
#include "daemon/tasks/module_reload.h"

void reload_av_modules() {}
