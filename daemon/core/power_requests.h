// Halting and rebooting the appliance: the one routine that the power
// request and the action after the last scan share, and the detached start
// of the system's program, which tests replace.
#pragma once

// Starts argv (argv[0] an absolute program path, NULL-terminated) outside
// the daemon's process tree: 0 when started, else 1.
using power_command_runner = int (*)(const char *const *argv);

// The runner reboot_or_halt uses; NULL restores power_run_detached. Returns
// the previous one. Meant for start-up and tests.
power_command_runner power_set_command_runner(power_command_runner runner);

// The default runner: execs argv[0] in a detached grandchild that leads its
// own process group; a program that cannot be executed writes event
// 0x1510004F ("Cmd", "Reason") and gives 1.
int power_run_detached(const char *const *argv);

// action 0 runs "/sbin/halt", 1 "/sbin/reboot", anything else nothing. flag
// and user are accepted for the callers' sake and not used.
void reboot_or_halt(int action, int flag, const char *user);
