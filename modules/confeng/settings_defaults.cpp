// The defaults document, compiled in.
#include "modules/confeng/settings_defaults.h"

#include "modules/confeng/settings_tree.h"

namespace {

// Holds the built-in settings document as JSON text and uses it to complete settings that lack
// some of its members. Each request for the defaults parses the text into a fresh tree, so no
// parsed copy is shared between callers. The filling code looks up the part of that tree at a
// dotted path, then walks it and the given settings side by side, adding missing scalars and
// arrays but leaving absent objects absent unless their path is listed as an added subtree.
// Because the text is a raw string, its backslashes reach the JSON parser, which turns \" into a
// quote inside the log formats.
constexpr const char kDefaults[] = R"({
  "runtime": {
    "settings": {
      "features": {
        "onaccess": {"enabled": false},
        "mac": {"enabled": false},
        "presentation_mode": {"enabled": false}
      },
      "action_after_last_scan": {
        "count_down_started": {"tv_sec": 0, "tv_nsec": 0},
        "can_save_session": 0,
        "user_inputs": {"action": 0, "locked": 0, "run": 0, "save_session": 0}
      }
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
      "scheduler": {"settings": {"tasks": [], "deferred_tasks_wait_for_response": 60,
                                 "user_for_external_cmd": "trov"}},
      "scom": {"enabled": false, "path": ""},
      "syslog": {
        "facility": 5,
        "cls": 7,
        "log_format_summ": "name=\"%name%\", threat=\"%virus%\", action=\"%action%\", info=\"%info%\", user=\"%userspec%\", agent=\"%agent%\", profile=\"%profile%\", avstatus=\"%avstatus%\", asstatus=\"%asstatus%\", hop=\"%hop%\", vdb=%vdb%",
        "log_format_part": "name=\"%name%\", threat=\"%virus%\", action=\"%action%\", info=\"%info%\""
      },
      "report": {"enabled": false, "path": "/var/opt/zorv/trov/report", "lifetime": 90,
                 "domains": []},
      "security": {
        "pam": {"module": "login", "generate_module": false},
        "privileges": {"users": [], "groups": []}
      },
      "rollback": {"enabled": true, "num_snapshots": 2, "suspend_time": 0},
      "proxy": {"use": 0,
                "server": {"address": "", "port": 3128,
                           "credentials": {"username": "", "password": ""}}},
      "mirror": {"enabled": false, "pcu": []},
      "update": {
        "server_type": 0,
        "dont_show_notification": false,
        "minimal_update_interval": 0,
        "treshold_value_for_non_mirrors_updates": 0,
        "max_run_time": 14400,
        "server": {"url": "AUTOSELECT", "credentials": {"username": "", "password": ""},
                   "proxy": {"use": 2,
                             "server": {"address": "", "port": 3128,
                                        "credentials": {"username": "", "password": ""}}}},
        "failsafe_server": {"url": "", "credentials": {"username": "", "password": ""},
                            "proxy": {"use": 2,
                                      "server": {"address": "", "port": 3128,
                                                 "credentials": {"username": "",
                                                                 "password": ""}}}},
        "out_virus_signature_db_alert": {"max_vdb_age_auto": 1, "max_vdb_age": 7}
      },
      "disklogs": {"lifetime_enabled": false, "lifetime": 90, "optimize_enabled": true,
                   "optimize_percent": 30, "max_last": 1000},
      "plainlogs": {"enabled": false, "format": 1, "path": "/var/opt/zorv/trov/plainlogs",
                    "cls": 255},
      "global_scanner": {
        "enabled": 1,
        "after_update_scan_quarantine": 0,
        "application": {"unwanted": 1, "unsafe": 0, "suspicious": 1},
        "antispam": ""
      },
      "dbg": false,
      "excludes": {"files": []},
      "scache": {"enabled": false, "server": "", "port": 0, "key": ""},
      "appliance": {"ssh_enabled": 0, "ssh_password": ""},
      "delivery_manager": {"enabled": false, "samples_send_files": false,
                           "samples_send_stats": false, "samples_send_logs": false,
                           "user_mail": "", "samples_exclude": [], "cloud_enabled": false}
    }
  },
  "scan": {
    "startup": {
      "profile":
        {
          "name": "@Startup scan",
          "settings": {
            "action_av": {"action": 0, "infected": 1, "notscanned": 0, "deleted": 0},
            "ts_limits": {"obj_max_size": 0, "archive_max_level": 10, "archive_max_size": 0,
                          "archive_timeout": 0},
            "ts_targets": {"obj_files": 1, "obj_archives": 1, "obj_mime": 1, "obj_mailbox": 1,
                           "obj_rtp": 1, "obj_sfx": 1, "obj_boots": 1, "ext": [], "ext_exclude": []},
            "av_clean_mode": 2,
            "av_scan_heur": 1,
            "av_scan_adv_heur": 0,
            "av_scan_smart": 1,
            "av_scan_cloud": 0
          }
        }
    },
    "ondemand": {
      "profile": [
        {
          "name": "@Smart scan",
          "settings": {
            "action_av": {"action": 0, "infected": 1, "notscanned": 0, "deleted": 0},
            "ts_limits": {"obj_max_size": 0, "archive_max_level": 10, "archive_max_size": 0,
                          "archive_timeout": 0},
            "ts_targets": {"obj_files": 1, "obj_archives": 1, "obj_mime": 1, "obj_mailbox": 1,
                           "obj_rtp": 1, "obj_sfx": 1, "obj_boots": 1, "ext": [], "ext_exclude": []},
            "av_clean_mode": 2,
            "av_scan_heur": 1,
            "av_scan_adv_heur": 0,
            "av_scan_smart": 1,
            "av_scan_cloud": 0
          }
        },
        {
          "name": "@In-depth scan",
          "settings": {
            "action_av": {"action": 0, "infected": 1, "notscanned": 0, "deleted": 0},
            "ts_limits": {"obj_max_size": 0, "archive_max_level": 10, "archive_max_size": 0,
                          "archive_timeout": 0},
            "ts_targets": {"obj_files": 1, "obj_archives": 1, "obj_mime": 1, "obj_mailbox": 1,
                           "obj_rtp": 1, "obj_sfx": 1, "obj_boots": 1, "ext": [], "ext_exclude": []},
            "av_clean_mode": 2,
            "av_scan_heur": 1,
            "av_scan_adv_heur": 1,
            "av_scan_smart": 0,
            "av_scan_cloud": 0
          }
        }
      ]
    }
  },
  "plugins": {
    "scache": {"enabled": 0, "syslog_class": 7, "cache_entries": 100000, "port": 3310,
               "hmac_key": "", "loglevel": 1},
    "proxy": {
      "enabled": false,
      "listen_port": 8091,
      "verbose": 0,
      "protoscan": {
        "common": {"web_protection_enabled": true, "email_protection_enabled": true,
                   "phishing_protection_enabled": true},
        "http": {"enable": true, "ssl_enable": false, "ports": "80,8080,3128", "ssl_ports": "443"},
        "ftp": {"enable": false, "ssl_enable": false, "ports": "21", "ssl_ports": "990"},
        "pop3": {"enable": true, "ssl_enable": false, "ports": "110", "ssl_ports": "995"},
        "imap": {"enable": true, "ssl_enable": false, "ports": "143", "ssl_ports": "993"}
      },
      "url_exclude": {"enable": true, "notify": false, "url": []},
      "url_white": {"enable": true, "notify": false, "url": []},
      "url_black": {"enable": true, "notify": false, "url": []},
      "url_allow_only_white_list": false
    },
    "fac": {"settings": {"enabled": false, "scanner_enabled": true, "type": 1,
                         "ctl_incl": [], "ctl_excl": [],
                         "events": {"open": true, "exec": false, "create": false},
                         "syslog_class": 7,
                         "clean_file_cache": {"enabled": true, "size": 50000},
                         "synchronize_network_access": false},
            "profile": {"name": "@On-access scan",
                        "settings": {"action_av": {"action": 0, "infected": 1, "notscanned": 0,
                                                   "deleted": 0}}}},
    "mac": {"enabled": false},
    "mdm": {"settings": {"enabled": false, "syslog_class": 7, "hostname": "", "port": 0,
                         "certificate": {"data": "", "password": "", "type": 0},
                         "ca_certificates": [], "certificate_revocation_list": [],
                         "verify_peer": 1}},
    "sva": {"enabled": false, "epsec_port": 48651, "epsec_iface": "eth1", "vm_threads": 4,
            "vm_defaults": {},
            "msg_mdm_intervals": {
              "protection_status": {"min_repeat_time": 60000, "max_repeat_time": 600000},
              "policy_status": {"repeat_time": 600000}}},
    "syscon": {"admin_password": "", "updates_enabled": 0, "system_upd_enabled": 0}
  }
})";

// Subtrees the defaults gained after settings were first stored: settings
// of an earlier build lack them whole.
const char *const kAddedSubtrees[] = {"plugins.fac.profile"};

// Matches the complete dotted path, not a prefix. "plugins.fac.profile" is accepted, while
// "plugins.fac.profile.settings" is not, so a stored profile that has a name but no settings
// object does not get that object added.
bool is_added_subtree(const std::string &path) {
  // Comparing with a std::string operand checks the characters; two plain char pointers would
  // compare addresses instead.
  for (const char *added : kAddedSubtrees)
    if (path == added) return true;
  return false;
}

// Adds to value what fallback has and value lacks, recursing where value already holds an object.
// The loop runs over fallback, so members known only to value are left alone and the depth is
// bounded by the nesting of the defaults. A fallback that is null or not an object yields no
// iterations, which also covers a stored object whose default is a scalar. path must be the full
// path from the document root, or the added-subtree test cannot match.
void fill_plain_members(json_t *value, json_t *fallback, const std::string &path) {
  const char *key;
  json_t *member;
  // Only value is changed inside the loop, never the object being iterated, so the iteration stays
  // valid while members are inserted.
  json_object_foreach(fallback, key, member) {
    // The root has an empty path, so its keys are taken without a leading dot: "plugins" at the
    // root, then "plugins.fac" one level down.
    const std::string at = path.empty() ? key : path + "." + key;
    // This is a borrowed reference, so it is not released here. A stored JSON null comes back as a
    // non-null pointer and therefore counts as given: the default does not replace it.
    json_t *given = json_object_get(value, key);
    // For value {"settings": {"enabled": true}} at "plugins.fac", the recursion into settings
    // keeps enabled as true and adds type 1 and the empty ctl_incl array, but skips the missing
    // events object. The missing profile is an object too, yet its path is listed, so it is copied
    // whole. Arrays already present are kept as they are, with no merging of their elements. The
    // deep copy keeps value independent of the defaults tree, and json_object_set_new takes over
    // the copy's reference.
    if (!given && (!json_is_object(member) || is_added_subtree(at)))
      json_object_set_new(value, key, json_deep_copy(member));
    else if (json_is_object(given))
      fill_plain_members(given, member, at);
  }
}

}  // namespace

// Returns a new reference that the caller must release with json_decref; the caller may alter the
// tree without affecting later calls. A key repeated within one object of the text makes the whole
// parse fail and the result null, and with no error struct passed the position of the mistake is
// not reported.
json_t *settings_defaults() { return json_loads(kDefaults, JSON_REJECT_DUPLICATES, nullptr); }

// Changes value in place. path says where value sits in the whole document, with an empty string
// for the root, and serves both to find the matching defaults and to start the paths built during
// the recursion.
void settings_fill_plain_members(json_t *value, const std::string &path) {
  // Null and non-object values, such as a scalar or an array, are left untouched, and the defaults
  // are not parsed for them.
  if (!json_is_object(value)) return;
  json_t *defaults = settings_defaults();
  fill_plain_members(value, tree_get(defaults, path), path);
  // The tree can go only after the filling is done, since the walk reads from it. What was added
  // to value are deep copies, so they outlive this release.
  json_decref(defaults);
}
