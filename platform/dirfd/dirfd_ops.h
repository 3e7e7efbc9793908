// Root's work on names inside a folder that another user may be able to
// write (or that an earlier installation handed over): every name is one
// part reached from the folder's descriptor, never through a symbolic link
// and never blocking; only a folder, or a regular file with one name and
// the expected owner, is taken. Nothing else of the program touches such a
// name. Failures return -1 (or false) with errno; refusals of what stood at
// the name have their own reasons (dirfd_refusal), which callers name in
// event 0x15100059.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// A folder by a path that is root's own or the administrator's argument:
// opened close-on-exec without following a link at its last part.
int dirfd_open_path(const char *path);

// The folder name inside dirfd (one part: no '/', not "." or ".."), not
// through a link. ENOTDIR for an entry that is not a folder, ELOOP for a
// link.
int dirfd_open_dir(int dirfd, const char *name);

// As dirfd_open_dir, making the folder with mode first when it is missing.
int dirfd_make_dir(int dirfd, const char *name, mode_t mode);

// Opens name inside dirfd with flags (O_RDONLY, O_WRONLY or O_RDWR with
// O_CREAT, O_EXCL, O_APPEND as needed), close-on-exec, without following a
// link and without blocking. Taken only as a regular file with one name
// owned by owner; otherwise -1 with errno ELOOP (a link), EMLINK (a second
// name), EINVAL (a FIFO, a device, a folder...), EPERM (another owner),
// ENXIO (a FIFO without a reader) or openat's own reason.
int dirfd_open_file(int dirfd, const char *name, int flags, mode_t mode, uid_t owner);

// Whether err, from a failed open above, refused what stood at the name
// rather than failing for an ordinary reason.
bool dirfd_refusal(int err);

// The names in dirfd but "." and "..", read from the start through a
// duplicate of it, which moves the position the two share; none when it
// cannot be listed.
std::vector<std::string> dirfd_list_names(int dirfd);

// Removes name itself from dirfd (flags as unlinkat: 0 or AT_REMOVEDIR);
// a link is removed, never what it leads to.
int dirfd_remove(int dirfd, const char *name, int flags);

// Replaces name inside dirfd with a new file of mode holding data, written
// and synced beside it first, so that a reader never sees a part and
// whatever stood at the name is replaced rather than written through.
bool dirfd_replace_file(int dirfd, const char *name, const void *data, size_t size, mode_t mode);

// Makes a new file of the caller's at name with mode, replacing whatever
// stood there (a link, a file with a second name, another user's file):
// for a lock or state file of root's in root's own folder.
int dirfd_renew_file(int dirfd, const char *name, int flags, mode_t mode);

// Gives the open file or folder fd to uid:gid (unless it already is), then
// sets mode (unless it already is): the owner first, since changing it
// clears set-id bits.
int dirfd_set_owner_mode(int fd, uid_t uid, gid_t gid, mode_t mode);

// Whether path may be used by name by root: every folder on the way to its
// last part is root's or this user's, the last of them writable by its
// owner alone and the others by their owner alone or sticky, and every
// link on the way is one of theirs, so no other user can change what the
// path leads to. folders_to_make also takes a path whose folders stop
// existing part way (one to be made with its parents). 0, or -1 with
// errno: EACCES for a folder or link another user could change, EINVAL for
// a ".." part (but those a link's relative target starts with), else why a
// folder could not be opened (ENOENT, ENOTDIR).
int dirfd_path_root_only(const char *path, bool folders_to_make);
