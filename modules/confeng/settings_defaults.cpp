// The defaults document, compiled in.
#include "modules/confeng/settings_defaults.h"

namespace {

constexpr const char kDefaults[] = R"({
  "runtime": {
    "settings": {
      "features": {
        "onaccess": {"enabled": false},
        "mac": {"enabled": false},
        "presentation_mode": {"enabled": false}
      },
      "action_after_last_scan": {}
    }
  },
  "daemon": {
    "settings": {
      "general": {
        "sock_path": "/var/run/trov_scan.sock",
        "num_thrd_fast": 2,
        "num_thrd_shared": 2,
        "num_thrd_normal": 4,
        "restricted_user": "trov",
        "restart_ex_unavailable_time_delay": 60,
        "restart_sigerr_time_min_delta": 60,
        "restart_sigerr_max_count": 5,
        "lang": "",
        "language": ""
      },
      "scheduler": {"settings": {"tasks": []}},
      "scom": {},
      "syslog": {},
      "report": {},
      "security": {"pam": {}, "privileges": {}},
      "rollback": {},
      "proxy": {},
      "mirror": {},
      "update": {},
      "disklogs": {},
      "plainlogs": {},
      "global_scanner": {"antispam": {}},
      "dbg": {},
      "excludes": {},
      "scache": {},
      "delivery_manager": {}
    }
  },
  "plugins": {
    "scache": {"enabled": 0},
    "fac": {"settings": {"enabled": false, "clean_file_cache": {}}}
  }
})";

}  // namespace

json_t *settings_defaults() { return json_loads(kDefaults, JSON_REJECT_DUPLICATES, nullptr); }
