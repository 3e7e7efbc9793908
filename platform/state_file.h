// Whole-file rewrites of state files: the new contents go to a temporary
// file beside the old one, reach the disk, and are renamed over it, so a
// crash at any point leaves either the old or the new contents.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// 0, or -1 with the last error (the old file is then unchanged). An
// existing file's permissions carry over; a new file gets mode 0644.
int StateFileReplace(const char *path, const void *data, size_t len);

// Removes from the folder dirfd the temporaries that replacements of its
// file name cut by a crash left ("<name>.XXXXXX") -> the names removed.
// For a store's open, when no replacement of name is under way.
std::vector<std::string> StateFileRemoveTemporaries(int dirfd, const char *name);
