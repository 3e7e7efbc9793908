// Feature switches and the restore of the default update tasks: each is one
// or a few writes through the configuration engine's RPC.
#include "daemon/core/feature_requests.h"

#include <jansson.h>

#include <cerrno>
#include <iterator>

#include "daemon/config/runtime_flags.h"
#include "daemon/core/daemon_con.h"
#include "daemon/settings/json_path.h"
#include "ipc/config_rpc.h"
#include "ipc/ipc_catalogue.h"
#include "platform/components.h"
#include "platform/event_log_args.h"
#include "platform/translate.h"

namespace {

// Turns feature requests into configuration writes and answers the client. Types 29 to 36 each
// pick one row of kFeaturesByType, while the request for all features walks kAllFeatures and ends
// at the first row that fails. Both go through enable_feature_handle, which checks the value word,
// then the right to switch off, then applies the row; it sends any error reply itself, so its
// callers just return. Restoring the update tasks is separate: it merges the default tasks into
// the current list and writes that list back.
constexpr u32 kRefusedEvent = 0x1510007B;
constexpr u32 kSwitchOnFailedEvent = 0x15100125;
constexpr u32 kSwitchOffFailedEvent = 0x15100126;
constexpr u32 kRestoreFailedEvent = 0x15100127;
constexpr u32 kWriteFailedCode = 0x15100124;
// The value is word 6, bytes 24 to 27, right behind the 24-byte header.
constexpr u32 kValueWordEnd = 28;
constexpr u32 kUpdateTaskAction = 2;

constexpr char kFeatureRequestName[] = "ENABLE_FEATURE";
constexpr char kRestoreRequestName[] = "RESTORE_UPDATE_TASKS";
constexpr char kTasksPath[] = "daemon.settings.scheduler.settings.tasks";
constexpr char kOndemandProfilesPath[] = "scan.ondemand.profile";
constexpr char kProfileActionPath[] = "settings.action_av.action";
constexpr char kWebProtectionFlag[] = "features.web_protection.enabled";
constexpr char kEmailProtectionFlag[] = "features.email_protection.enabled";

// One switch: 0 on success, -1 when a write failed.
using FeatureSwitch = int (*)(u32 value);

struct Feature {
  const char *status_text;
  FeatureSwitch apply;
};

// Writes {path: value} -> 0, or -1 when the engine refused it.
int settings_set_int(json_int_t value, const char *path) {
  json_t *error = rpc_api_screen_values_set(json_pack("{s:I}", path, value), 0);
  if (!error) return 0;
  json_decref(error);
  return -1;
}

// The action settings run opposite to the switch: a value of 1, or anything else but 0, gives
// action 0, and a value of 0 gives action 1.
json_int_t inverse(u32 value) { return value == 0 ? 1 : 0; }

// A row's switch: the setting written only while the runtime flag offers
// the feature.
template <const char *flag, const char *setting>
int gated_switch(u32 value) {
  // A feature that is not offered counts as success with nothing written, so a request for all
  // features goes on to the next row.
  if (!runtime_settings_get_bool(flag, false)) return 0;
  return settings_set_int(value, setting);
}

int anti_phishing_switch(u32 value) {
  // This row depends on the product type instead of a runtime flag, but it also reports success
  // when there is nothing to write.
  if (!itype_has_protoscan(1)) return 0;
  return settings_set_int(value, "plugins.proxy.protoscan.common.phishing_protection_enabled");
}

// These are named arrays because a string literal cannot be a template argument; gated_switch
// needs objects with static storage.
constexpr char kOnaccessFlag[] = "features.onaccess.enabled";
constexpr char kOnaccessSetting[] = "plugins.fac.settings.scanner_enabled";
constexpr char kParctlFlag[] = "features.parctl.enabled";
constexpr char kParctlSetting[] = "plugins.parctl.enabled";
constexpr char kWebSetting[] = "plugins.proxy.protoscan.common.web_protection_enabled";
constexpr char kEmailSetting[] = "plugins.proxy.protoscan.common.email_protection_enabled";
constexpr char kFirewallFlag[] = "features.pfw.enabled";
constexpr char kFirewallSetting[] = "plugins.firewall.enabled";
constexpr char kDevctlFlag[] = "features.devctl.enabled";
constexpr char kDevctlSetting[] = "plugins.devctl.enabled";
constexpr char kWebctlFlag[] = "features.webctl.enabled";
constexpr char kWebctlSetting[] = "plugins.webctl.enabled";

const Feature kRealtime{"IDUS_STAT_AVASPY_ONACC|Real-time file system protection",
                        gated_switch<kOnaccessFlag, kOnaccessSetting>};
const Feature kParental{"IDUS_PARENTAL_CONTROL|Parental Control",
                        gated_switch<kParctlFlag, kParctlSetting>};
const Feature kWebAccess{"IDUS_STAT_WEB_ACCESS|Web access protection",
                         gated_switch<kWebProtectionFlag, kWebSetting>};
const Feature kEmailClient{"IDUS_STAT_EMAIL_CLIENT|Email client protection",
                           gated_switch<kEmailProtectionFlag, kEmailSetting>};
const Feature kAntiPhishing{"IDUS_STAT_ANTI_PHISHING|Anti-Phishing protection",
                            anti_phishing_switch};
const Feature kFirewall{"IDUS_FIREWALL|Firewall", gated_switch<kFirewallFlag, kFirewallSetting>};
const Feature kDeviceControl{"IDUS_DEVICE_CONTROL|Device control",
                             gated_switch<kDevctlFlag, kDevctlSetting>};
const Feature kWebControl{"IDUS_WEB_CONTROL|Web control",
                          gated_switch<kWebctlFlag, kWebctlSetting>};

// Sets the action of every on-demand profile -> false when the profiles
// could not be read or written.
bool ondemand_profiles_set_action(json_int_t action) {
  json_t *answer = rpc_api_screen_values_get(json_pack("[s]", kOndemandProfilesPath), 0);
  // profiles is borrowed from answer and lives as long as it does. A failed read needs no test of
  // its own: jansson returns NULL for a lookup in NULL, and json_is_array(NULL) is false.
  json_t *profiles = json_object_get(answer, kOndemandProfilesPath);
  bool done = json_is_array(profiles);
  if (done) {
    size_t i;
    json_t *profile;
    json_array_foreach(profiles, i, profile) {
      // Each profile is changed in place inside answer, which is already in the {path: value} form
      // that the write takes. Entries that are not objects are left as they are.
      if (json_is_object(profile)) json_path_set(profile, kProfileActionPath, json_integer(action));
    }
    // answer is still owned here after this call and is released below.
    json_t *error = rpc_api_screen_values_set_keep(answer, 0);
    done = error == nullptr;
    json_decref(error);
  }
  json_decref(answer);
  return done;
}

// Real-time protection and the antivirus actions of every profile; every
// step is tried, the first failures do not stop the later ones.
int antivirus_switch(u32 value) {
  // Failures are gathered in failed so that each later write is still tried.
  bool failed = kRealtime.apply(value) != 0;
  // Switching on (1) writes action 0 to the profiles, and switching off (0) writes action 1.
  const json_int_t action = inverse(value);
  if (runtime_settings_get_bool(kWebProtectionFlag, false))
    failed |= settings_set_int(action, "plugins.proxy.web.profile.settings.action_av.action") != 0;
  if (runtime_settings_get_bool(kEmailProtectionFlag, false))
    failed |=
        settings_set_int(action, "plugins.proxy.email.profile.settings.action_av.action") != 0;
  failed |= settings_set_int(action, "scan.startup.profile.settings.action_av.action") != 0;
  // This is the last step, so returning early skips no write.
  if (!ondemand_profiles_set_action(action)) return -1;
  return failed ? -1 : 0;
}

const Feature kAntivirus{"IDUS_STAT_AVASPY_ONDMD|Antivirus and antispyware protection",
                         antivirus_switch};

// The switch of each type 29 to 36, by type - 29.
const Feature *const kFeaturesByType[] = {&kRealtime,      &kParental,     &kWebAccess,
                                          &kEmailClient,   &kAntiPhishing, &kFirewall,
                                          &kDeviceControl, &kWebControl};
// Type 29 gives index 0 and type 36 gives index 7, so the rows of kFeaturesByType must stay in the
// order of the type numbers.
constexpr u32 kFirstFeatureType = 29;

// Type 37's order: real-time protection comes again after the antivirus
// switch, which already wrote it once.
const Feature *const kAllFeatures[] = {&kAntivirus,   &kRealtime, &kParental,      &kWebAccess,
                                       &kEmailClient, &kFirewall, &kDeviceControl, &kWebControl};

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const char *name) {
  const EventLogArg reason("Reason", name);
  daemon_reply_error(con, msg, kRefusedEvent, &reason, nullptr);
}

// 0 when the feature was switched (and the reply sent when wanted), 1 when
// an error reply went out instead.
int enable_feature_handle(DaemonCon *con, const IpcMessageHeader *msg, const Feature &feature,
                          bool reply) {
  u32 value = 0;
  // The size test comes first, so a message that ends before byte 28 is refused before its value
  // is looked at.
  if (msg->size < kValueWordEnd || !daemon_msg_word(msg, 6, &value)) {
    refuse(con, msg, kFeatureRequestName);
    return 1;
  }
  const EventLogArg scanner("Scanner", translate_ids(feature.status_text));
  // A connection at access level 0 may switch a feature on but not off. The test runs before
  // apply, so a refused request has written nothing.
  if (value == 0 && con && con->AccessLevel() == 0) {
    const EventLogArgErrno reason("Reason", EPERM);
    daemon_reply_error(con, msg, kSwitchOffFailedEvent, &scanner, &reason);
    return 1;
  }
  if (feature.apply(value) != 0) {
    // The reason is itself an event code, wrapped in EventCode so that it is not taken for a plain
    // number.
    const EventLogArg reason("Reason", EventCode{kWriteFailedCode});
    daemon_reply_error(con, msg, value ? kSwitchOnFailedEvent : kSwitchOffFailedEvent, &scanner,
                       &reason);
    return 1;
  }
  // A null header lets daemon_send build the standard one, with the request's own type and
  // sender_value as the handle. A caller that passes reply as false sends its own answer.
  if (reply) daemon_send(con, msg->id, msg->sender_value, nullptr, nullptr, 0);
  return 0;
}

bool integer_member(json_t *task, const char *path, json_int_t *out) {
  json_t *value = json_path_get(task, path);
  // A missing path is covered too, since json_is_integer(NULL) is false; out is then left
  // unchanged.
  if (!json_is_integer(value)) return false;
  *out = json_integer_value(value);
  return true;
}

// The index of the first task with task_id, or -1.
long find_task(json_t *tasks, json_int_t task_id) {
  size_t i;
  json_t *task;
  json_array_foreach(tasks, i, task) {
    json_int_t id = 0;
    // A task without an integer task_id is passed over and can never match, even when 0 is looked
    // for.
    if (integer_member(task, "task_id", &id) && id == task_id) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

// Default update tasks replace current ones with the same task_id, in their place, or are
// appended. With update tasks 1 and 2 in the defaults and tasks 1 and 7 in the current list, task
// 1 is replaced, 2 is added and 7 stays as it is.
int restore_update_tasks() {
  json_t *defaults = rpc_api_screen_default_get(json_pack("[s]", kTasksPath));
  json_t *current = rpc_api_screen_values_get(json_pack("[s]", kTasksPath), 0);
  json_t *default_tasks = json_object_get(defaults, kTasksPath);
  json_t *current_tasks = json_object_get(current, kTasksPath);
  // Stays 1 unless the write goes through, so a failed read of either list also counts as a
  // failure and writes nothing.
  int result = 1;
  if (json_is_array(default_tasks) && json_is_array(current_tasks)) {
    size_t i;
    json_t *task;
    json_array_foreach(default_tasks, i, task) {
      json_int_t action = 0, task_id = 0;
      // Defaults with another action, or without one of the two numbers, are skipped and leave the
      // current list alone.
      if (!integer_member(task, "action.action_type", &action) || action != kUpdateTaskAction ||
          !integer_member(task, "task_id", &task_id))
        continue;
      const long at = find_task(current_tasks, task_id);
      // Both calls take their own reference to task, so it stays valid in current_tasks after
      // defaults is released.
      if (at >= 0)
        json_array_set(current_tasks, static_cast<size_t>(at), task);
      else
        json_array_append(current_tasks, task);
    }
    json_t *error = rpc_api_screen_values_set_keep(current, 0);
    result = error ? 1 : 0;
    json_decref(error);
  }
  json_decref(defaults);
  json_decref(current);
  return result;
}

void restore_update_tasks_handle(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < IPC_HEADER_SIZE || msg->id != IPC_MSG_RESTORE_UPDATE_TASKS) {
    refuse(con, msg, kRestoreRequestName);
    return;
  }
  if (restore_update_tasks() != 0) {
    const EventLogArg reason("Reason", EventCode{kWriteFailedCode});
    daemon_reply_error(con, msg, kRestoreFailedEvent, &reason, nullptr);
    return;
  }
  daemon_send(con, IPC_MSG_ENABLE_ALL_PROTECTION, msg->sender_value, nullptr, nullptr, 0);
}

void enable_feature_request(DaemonCon *con, const IpcMessageHeader *msg) {
  // The subtraction is unsigned: type 28 wraps to 4294967295, so the one comparison below refuses
  // types under 29 as well as those over 36.
  const u32 index = msg->id - kFirstFeatureType;
  if (index >= std::size(kFeaturesByType)) {
    refuse(con, msg, kFeatureRequestName);
    return;
  }
  enable_feature_handle(con, msg, *kFeaturesByType[index], true);
}

void enable_all_features_handle(DaemonCon *con, const IpcMessageHeader *msg) {
  // Rows switched before a failure stay switched. Passing false keeps each row from answering, so
  // the client gets one reply: the error from the failing row or the final success.
  for (const Feature *feature : kAllFeatures)
    if (enable_feature_handle(con, msg, *feature, false) != 0) return;
  daemon_send(con, IPC_MSG_ENABLE_ALL_PROTECTION, msg->sender_value, nullptr, nullptr, 0);
}
