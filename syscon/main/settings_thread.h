// The console's settings thread: one long-lived connection to the daemon
// on the process run loop that loads the settings subtrees, follows their
// changes and receives the counters and status the daemon reports, into
// the copies of syscon/console_settings.h; its connection is the one
// syscon/daemon_link.h shares.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"
#include "syscon/daemon_link.h"

// The thread's body: connects, loads the settings, signals start-up and
// runs the loop until stop_settings_loop. When it gives up (no daemon: 69;
// settings that do not unpack: 65) it sets the console's terminate flag
// and leaves the exit code for main.
void *loop_run_thread(void *unused);
// Blocks until the thread has finished its first load or given up; the
// exit code it gave up with, else 0.
int wait_settings_loaded();
// The code the thread gave up with later (a reload after reconnecting), or 0.
int settings_exit_code();
void stop_settings_loop();

// Loads every subtree the install type has and subscribes to each.
bool load_console_settings();
// Handles one message from the daemon (the loop connection's handler calls
// it for every complete message).
void console_handle_message(const IpcMessageHeader *msg);
