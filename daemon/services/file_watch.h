// Watches file paths with inotify and calls back when a path comes into
// existence, changes or goes away, also for paths that do not exist yet
// (watched through their nearest existing ancestor) and for paths through
// symbolic links whose target is missing. The caller runs the watcher's
// loop on a thread of its own; callbacks run there.
//
// A symbolic link that resolves is watched through its target: changes of
// the target are reported, a later change of the link itself is seen only
// once the target changes too.
#pragma once

struct file_watcher;

// Interest bits of file_watcher_add.
enum : int {
  FILE_WATCH_CREATED = 1,  // created
  FILE_WATCH_CHANGED = 2,  // modified, attributes changed, closed after writing
  FILE_WATCH_GONE = 4,     // moved, deleted, file system unmounted
};

typedef void (*file_watch_callback)(void *user);
typedef void (*file_watch_miss_probe)(const char *path, void *user);

// None when inotify, the command pipe or the locks cannot be made.
file_watcher *file_watcher_create();
// Removes every kernel watch and closes every descriptor. The loop must
// have ended.
void file_watcher_destroy(file_watcher *watcher);

// Watch id (2, 3, ...), or 0 when the path (made absolute without resolving
// links) is longer than 4094 characters, nothing along it can be watched,
// or an entry with the same path, interest, callback and user is present.
// Safe while the loop runs, also from a callback.
int file_watcher_add(file_watcher *watcher, const char *path, int interest,
                     file_watch_callback callback, void *user);
// Unknown ids are ignored.
void file_watcher_remove(file_watcher *watcher, int id);

// The loop: returns after file_watcher_stop, also one sent before it
// started. Aborts when the inotify descriptor or the command pipe fails.
void file_watcher_run(file_watcher *watcher);
void file_watcher_stop(file_watcher *watcher);

// For tests: probe runs each time a look finds path missing, before the
// folder above it is watched, on the thread doing the look and with the
// watches locked (it must not call the watcher). None clears it.
void file_watcher_set_miss_probe(file_watcher *watcher, file_watch_miss_probe probe, void *user);
