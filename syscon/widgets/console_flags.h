// Process-wide flags of the console. Signal handlers and other threads set
// them; the key readers on the drawing thread poll and clear them.
#pragma once

#include <atomic>

extern std::atomic<int> console_terminate_flag;  // the program is ending
extern std::atomic<int> console_resized_flag;    // the terminal changed size
extern std::atomic<int> console_repaint_flag;    // repaint the whole screen
extern std::atomic<int> console_ip_refresh_flag;     // read the network addresses again
extern std::atomic<int> console_agent_refresh_flag;  // read the agent's state again
extern std::atomic<int> console_halting_flag;        // a shutdown or restart was started
// Set once at start-up: the console runs on the appliance's own terminal.
extern bool console_is_login_console;
// The command line's "no-check-if": no guest network interface check.
extern bool console_no_check_if;

// Whether an appliance setting is enforced by the management server, so
// that the console must not change it. Answers "not enforced" until the
// enforced-settings list is kept.
bool console_setting_enforced(const char *name);
