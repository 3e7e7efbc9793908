// Crash dumps: on a fatal signal the process writes a small dump file (the
// signal, its code, the faulting address and a backtrace) into the dump
// directory and then dies of the same signal. Dumps may hold secrets: the
// directory is root's at mode 0711 (others reach their own folder in it but
// cannot list it), the restricted user's folder in it that user's at 0700,
// and the files 0600.
#pragma once

#include <sys/types.h>

#include "platform/install_dirs.h"

constexpr mode_t kRootDumpDirMode = 0711;
constexpr mode_t kUserDumpDirMode = 0700;

// Arms crash dumps once per process, into the edump directory of dirs or
// "/tmp" when dirs is NULL; later calls change nothing. program is not used.
// Root's programs dump into the edump directory itself, other users' into
// its kUserFolder folder. A dump folder that cannot be made the process's
// user's own with its mode leaves crash dumps unarmed.
void crash_dump_setup(const char *program, const install_dirs *dirs);

// Sets (enable 1) or clears (enable 0) the crash-dump flag file "info/bp"
// under the eetc directory: 1 is written over a missing, empty or '0' flag,
// 0 over '1'; anything else, '2' included, stays. NULL dirs does nothing.
void crash_dump_flag_set(const install_dirs *dirs, int enable);
