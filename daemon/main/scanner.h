// The scanner role of trov_daemon: its start-up after the shared set-up,
// the main loop that serves clients until SIGTERM, and the functions the
// engine and the settings call into the running scanner.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>

#include "platform/types.h"

class CEJsonPathObserver;

// The scanner role to its end (0); failures end the process with their
// status. module_check_result: the installed modules' check of start-up.
int scanner_main(u32 module_check_result);

// Runs the scanner on the listening descriptor until it is stopped, then
// takes down what it started. From the stop on every scan's reads fail, and
// a scanner still running 15 s after it exits anyway (status 75).
void scanner_main_loop(int listen_fd);

// Signal handlers of the running scanner.
void on_scanner_stop_signal(int signo);
void on_dump_signal(int signo);
void on_ignored_signal(int signo);

// Set by SIGINT; the periodic thread writes the workers' trace and clears it.
extern volatile sig_atomic_t dp_signal_invoked;
// The scanner's process id, set once it serves.
extern pid_t ug_scanner_pid;

// The engine's threat-log hook: appends one record to the threat log.
void threatlog_append_vm(const void *record, size_t length);
// The engine's notice that a sample submission finished (kind 2: to the
// management server).
void brume_finished_sending(int result, int kind);
// Watch callback of the scheduler's settings: rebuilds the scheduler.
int scheduler_settings_changed(void *user_data, CEJsonPathObserver *now,
                               CEJsonPathObserver *before);
