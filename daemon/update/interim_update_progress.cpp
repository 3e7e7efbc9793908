// Interim update progress: nothing is recorded or sent until the update
// clients' progress messages land.
#include "daemon/update/update_progress.h"

void update_progress_notify(u32, u32, u32, u64, u32, buffer *text, u32) { BufferFree(text); }
