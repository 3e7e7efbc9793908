// The manager's pid file: the guard that keeps a second manager from
// running. The first manager holds an exclusive lock for its whole life on
// "<path>.lock", a file of mode 0600 beside it that only its user can open.
#pragma once

// 1 when another manager runs (the lock is held elsewhere, or the file
// names a live process; event 0x151000BA); 0 when the file now holds this
// process's id ("%d\n") and this process holds the lock; -1 when either
// could not be opened (0x15100055, also for a symbolic link or a lock file
// that is not this user's alone) or the pid written (0x1510005E).
int pidfile_check_and_write(const char *path);
// The same test without writing, for a manager before it forks: 1 when
// another manager runs (event 0x151000BA), else 0.
int pidfile_check(const char *path);
// Deletes the file when it holds this process's id (never another
// manager's), then releases it.
void pidfile_remove_own(const char *path);
// Closes the pid file held since pidfile_check_and_write, which releases
// the lock; nothing when none is held.
void pidfile_release();
