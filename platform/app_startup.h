// The start-up every program runs first in main.
#pragma once

// program is argv[0]; root the install root prefix (NULL or "" for none);
// module_dir overrides where the modules are looked for (NULL: the install's
// own); flags go to the install-type selection. Opens the event log, builds
// the install-directory table, arms crash dumps when asked for and flagged
// by the install, sets the locale (set_locale) and the temporary directory,
// starts the qor_ layer, locates the daemon, selects the install-type record
// and creates the module wrappers.
void app_startup(const char *program, int set_locale, int crash_dumps, const char *root,
                 const char *module_dir, int flags);
