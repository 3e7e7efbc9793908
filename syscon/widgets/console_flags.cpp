// The console's process-wide flags and the enforced-setting query.
#include "syscon/widgets/console_flags.h"

std::atomic<int> console_terminate_flag{0};
std::atomic<int> console_resized_flag{0};
std::atomic<int> console_repaint_flag{0};
std::atomic<int> console_ip_refresh_flag{0};
std::atomic<int> console_agent_refresh_flag{0};
std::atomic<int> console_halting_flag{0};
bool console_is_login_console = false;
bool console_no_check_if = false;

bool console_setting_enforced(const char *) { return false; }
