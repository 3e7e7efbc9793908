// The module listing before the temporary engine scanner it needs exists:
// no engine can be opened.
#include "daemon/services/process_info.h"

int engine_list_modules(const char *) { return 1; }
