// Removing a file, a link or a directory tree.
#pragma once

// NULL path: 0. A path that is not a directory, or any path when recursive
// is 0, is unlinked; a directory is emptied and removed. Links are removed
// themselves and never followed, at any depth. 0, or -1 (errno set) at the
// first failure, which ends the removal; a directory that cannot be opened
// for listing fails too.
int remove_path(const char *path, int recursive);
