// The check of the module directory's installed modules.
#pragma once

// When the loader module is missing from module_dir, installs the packages
// of its "data/updfiles": 0, 0x1102 nothing to install, or the
// installation's code. 0 at once when the loader is there.
int upd_check_installed_modules(const char *module_dir, int flags);
