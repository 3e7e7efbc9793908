// Files the scanner reaches with root's rights in a folder another user may
// be able to write (a plain-log folder the settings name, a data folder an
// older installation handed over): every step goes from a descriptor of the
// folder, never through a link, never blocks, and takes only a regular file
// with one name, so that nothing planted there redirects root's writes.
#pragma once

#include <sys/types.h>

#include <string>

// The folder part of path ("." when it has none) and its last part.
std::string log_folder_of(const char *path);
const char *log_folder_leaf(const char *path);

// A descriptor of path's folder, or -1 with errno.
int log_folder_open(const char *path);

// Whether only root can change the folder's entries: owned by root, with
// no write for group or others.
bool log_folder_private(int dirfd);

// Opens name inside dirfd with flags (O_RDONLY, O_RDWR or O_WRONLY, with
// O_CREAT, O_EXCL or O_APPEND as needed); the result is close-on-exec and
// does not block. -1 with errno: ELOOP for a link, EMLINK for a file with
// more than one name, EINVAL for anything that is not a regular file (a
// FIFO, a device, a folder), EPERM for a file another user owns (which
// that user could read, truncate or forge), or openat's own reason.
int log_folder_file_open(int dirfd, const char *name, int flags, mode_t mode);

// log_folder_file_open of path's last part inside path's folder.
int log_folder_path_open(const char *path, int flags, mode_t mode);

// Whether err, from a failed open above, refused what stood at the name
// (a link, a file with a second name, a FIFO or another kind of entry, a
// file of another user's) rather than failing for an ordinary reason.
bool log_folder_refusal(int err);

// Event 0x15100059 naming the file and errno as its reason.
void log_folder_refused(const char *path);
