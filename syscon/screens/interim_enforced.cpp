// Interim bodies: the enforcement flags and the status refresh are not
// kept yet.
#include "syscon/screens/enforced.h"

void request_enforced_flags(LoopSocket *, const char *const *, size_t) {}
void apply_enforced_flags(const char *) {}
void update_menu_locks() {}
void refresh_status() {}
