// Interim quarantine directories: none are added until the per-user
// quarantine lands, so the engine keeps to its own directory.
#include "daemon/quarantine/quarantine_user_paths.h"

void quar_build_user_paths(int, const char *, const char *, const char *, u32, CBuffer *) {}
