// Account and ownership set-up at daemon start: the system user and group,
// group ownership and modes of programs, recursive ownership and identity
// switches. Failures are reported and end the process.
#pragma once

#include <pwd.h>
#include <sys/types.h>

// The password entry of the account name, creating the group and the
// account when they are missing (only as superuser, and only under a name
// account_name_valid takes; an existing account is taken whatever its name).
// Exits 64 for a bad name, without the rights or when a tool fails; 78 when
// the account is still missing afterwards. Every failure writes its event.
struct passwd *system_user_ensure(const char *name);
// As system_user_ensure, but none where that one ends the process, with
// *exit_status the status it ends with.
struct passwd *system_user_make(const char *name, int *exit_status);

// initgroups, or exit 77.
void initgroups_or_exit(const char *user, gid_t gid);

// Gives the program "<dir>/<name>" to root and gid with mode 04750
// (setuid_program) or 0755 unless its group already is gid, through its own
// descriptor. Anything else at the name (a link, a file with a second name
// or of another owner, a FIFO, a folder) is left as it is with event
// 0x15100059 naming it. Exits 77 when it is missing or cannot be changed.
void dir_group_ensure(const char *dir, const char *name, int setuid_program, gid_t gid);

// Gives path and everything below it to uid and gid. Symbolic links are
// changed themselves, never followed, and never descended into. A path that
// is gone is skipped; other failures exit 77.
void chown_tree(const char *path, uid_t uid, gid_t gid);
// chown_tree of every non-empty path of the NULL-terminated list.
void chown_trees(uid_t uid, gid_t gid, ...);
// Gives path and everything below it to root (group 0) and takes write away
// from group and others on its folders and regular files, for a tree that
// only root writes; the entry named keep (none: NULL) directly below path
// is left as it is. What is already so (and any entry of root's other than
// a folder or a regular file) is neither changed nor opened. Folders and
// regular files with one name are changed through descriptors opened
// without following a link and without blocking; a symbolic link gets its
// own owner only; anything else (a FIFO, a socket, a device, a file with a
// second name) is left alone with event 0x15100059 naming it (Reason EMLINK
// for a file with a second name, EINVAL otherwise). A path that is gone is
// skipped; other failures exit 77.
void root_tree_take_back(const char *path, const char *keep);

using set_uid_fn = int (*)(uid_t);
using set_gid_fn = int (*)(gid_t);
// Switches to uid and gid with the given setters: uid 0 first (to regain the
// right to change the group), then gid unless -1, then uid unless -1.
// Failures exit 77.
void switch_identity(uid_t uid, gid_t gid, set_uid_fn set_uid, set_gid_fn set_gid);
void set_real_ids(uid_t uid, gid_t gid);          // setreuid/setregid (id, -1)
void set_effective_ids(uid_t uid, gid_t gid);     // seteuid/setegid
void switch_full_identity(uid_t uid, gid_t gid);  // setuid/setgid
// Full switch to the real user and group.
void drop_to_real_identity();
