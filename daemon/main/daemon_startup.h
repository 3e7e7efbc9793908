// The whole life of a trov_daemon process: the option passes, the one-shot
// modes and the start of its role.
#pragma once

#include "platform/types.h"

int daemon_main(int argc, char **argv);

// The running kernel's version (major, minor, patch) and its release text.
extern u32 zorvs_os_version[3];
extern char zorvs_os_release[65];

// The OS layer's trace hook: a debug line of the process event log.
void daemon_log_hook(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
