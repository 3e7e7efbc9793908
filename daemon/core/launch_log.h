// The launch log: one line per step of the daemon's life ("manager start",
// "got signal 15", ...) appended to "launch.dump" in the log directory.
// Safe to call from a signal handler: a line is formatted on the stack,
// without allocation or stdio, and written with one write.
#pragma once

// Appends "<seconds since the epoch>: zorvs_daemon[<pid>]: <message>\n".
// The format knows %s, %d, %i, %u, %ld, %lu, %lld, %llu and %%; a line is
// at most 1024 bytes. When the file cannot be opened the line is dropped
// and the open is tried again at the next one.
void launch_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Deletes "launch.dump" unless "launch.keep" exists beside it (a new
// manager starts a fresh log).
void launch_dump_clear();

// Where the log lives: the install's log directory unless a test says
// otherwise (none: back to the install's). Closes the open file.
void launch_log_set_dir(const char *dir);
