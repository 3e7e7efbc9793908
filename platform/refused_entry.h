// The event that names an entry root left alone in a folder another user
// may write: a link, a FIFO, a file with a second name or another user's.
#pragma once

// Event 0x15100059 with "File" path and "Reason" err.
void refused_entry_event(const char *path, int err);
