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

// The settings that remote management enforces, by group, as the
// enforcement table last applied them; the forms' reactions read them.
struct CacheEnforce {
  std::atomic<int> cache_entries{0}, hmac_key{0}, port{0};
};
struct ApplianceEnforce {
  std::atomic<int> ssh_enabled{0}, ssh_password{0};
};
struct UpdatesEnforce {
  std::atomic<int> proxy_use{0}, server_address{0}, credentials_password{0},
      credentials_username{0}, server_port{0}, updates_enabled{0}, system_upd_enabled{0};
};
extern CacheEnforce cache_enforce;
extern ApplianceEnforce appl_enforce;
extern UpdatesEnforce updates_enforce;

// Whether a setting the forms change is enforced by the management server,
// so that the console must not change it: the proxy's "use",
// "server_address", "port", "username", "password"; the appliance's
// "ssh_enabled", "ssh_password". Other names are not enforced.
bool console_setting_enforced(const char *name);
