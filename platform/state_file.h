// Whole-file rewrites of state files: the new contents go to a temporary
// file beside the old one, reach the disk, and are renamed over it, so a
// crash at any point leaves either the old or the new contents.
#pragma once

#include <cstddef>

// 0, or -1 with the last error (the old file is then unchanged). An
// existing file's permissions carry over; a new file gets mode 0644.
int StateFileReplace(const char *path, const void *data, size_t len);
