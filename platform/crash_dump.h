// Crash dumps: on a fatal signal the process writes a small dump file (the
// signal, its code, the faulting address and a backtrace) into the dump
// directory and then dies of the same signal. Dumps may hold secrets: the
// directory is kept at mode 0700 and the files at 0600.
#pragma once

#include "platform/install_dirs.h"

// Arms crash dumps once per process, into the edump directory of dirs or
// "/tmp" when dirs is NULL; later calls change nothing. program is not used.
// A dump directory that cannot be made private to the process's user leaves
// crash dumps unarmed.
void crash_dump_setup(const char *program, const install_dirs *dirs);

// Sets (enable 1) or clears (enable 0) the crash-dump flag file "info/bp"
// under the eetc directory: 1 is written over a missing, empty or '0' flag,
// 0 over '1'; anything else, '2' included, stays. NULL dirs does nothing.
void crash_dump_flag_set(const install_dirs *dirs, int enable);
