// The console's process-wide flags and the enforced-setting query.
#include "syscon/widgets/console_flags.h"

#include <cstring>

// Holds the state that the console's threads and signal handlers share, and answers by name
// whether a setting is enforced. The atomics are constant-initialized, so they are usable before
// main starts.
std::atomic<int> console_terminate_flag{0};
std::atomic<int> console_resized_flag{0};
std::atomic<int> console_repaint_flag{0};
std::atomic<int> console_ip_refresh_flag{0};
std::atomic<int> console_agent_refresh_flag{0};
std::atomic<int> console_halting_flag{0};
bool console_is_login_console = false;
bool console_no_check_if = false;

CacheEnforce cache_enforce;
ApplianceEnforce appl_enforce;
UpdatesEnforce updates_enforce;

bool console_setting_enforced(const char *name) {
  // The rows point at the live atomics rather than copying them, so every call sees the value of
  // that moment.
  const struct {
    const char *name;
    std::atomic<int> *flag;
  } kSettings[] = {
      {"use", &updates_enforce.proxy_use},
      {"server_address", &updates_enforce.server_address},
      {"port", &updates_enforce.server_port},
      {"username", &updates_enforce.credentials_username},
      {"password", &updates_enforce.credentials_password},
      {"ssh_enabled", &appl_enforce.ssh_enabled},
      {"ssh_password", &appl_enforce.ssh_password},
  };
  // Any nonzero value counts as enforced; name must not be null, since strcmp reads it.
  for (const auto &setting : kSettings)
    if (strcmp(setting.name, name) == 0) return setting.flag->load() != 0;
  return false;
}
