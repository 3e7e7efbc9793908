// The scanner's process-wide names set at its start: the thread-specific
// keys of the connection, guest machine and quarantine owner a thread works
// for, and the scheduler's deferred-task file.
#pragma once

struct _qor_tsd_t_;

extern _qor_tsd_t_ *daemoncon_tsd;
extern _qor_tsd_t_ *machine_uuid_tsd;
extern _qor_tsd_t_ *quarantine_owner_tsd;

// Creates the three keys: false, with the last error set, when one fails.
bool scanner_keys_create();

// The scheduler's deferred-task file ("sched_defer.dat" in the log directory).
extern char ug_zorvs_daemon_schedfile_deferredtasks[256];
