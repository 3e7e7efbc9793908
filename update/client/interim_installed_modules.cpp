// Interim module check: every installed module counts as current.
#include "update/client/installed_modules.h"

int upd_check_installed_modules(const char *, int) { return 0; }
