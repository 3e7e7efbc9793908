// The whole life of a trov_daemon process: the option passes, the one-shot
// modes and the start of its role.
#pragma once

int daemon_main(int argc, char **argv);

// The OS layer's trace hook: a debug line of the process event log.
void daemon_log_hook(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
