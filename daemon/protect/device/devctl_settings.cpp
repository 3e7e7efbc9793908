// Conversion of the older media-control settings into device control: the
// dump lines of the settings import and the values of a settings archive
// both end in devctl_settings_set.
#include "daemon/protect/device/devctl_settings.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "daemon/protect/protect_services.h"
#include "daemon/stats/reports.h"
#include "daemon/stats/status_record.h"
#include "ipc/config_rpc.h"
#include "platform/event_log.h"
#include "platform/oom.h"

namespace {

constexpr char kEnabledPath[] = "plugins.devctl.enabled";
constexpr char kProfilesPath[] = "plugins.devctl.profiles";
constexpr u32 kDefaultBlocked =
    MEDIA_KIND_CDROM | MEDIA_KIND_USB | MEDIA_KIND_FIREWIRE | MEDIA_KIND_OTHER;
constexpr u32 kOtherRemovable =
    MEDIA_KIND_USB | MEDIA_KIND_FIREWIRE | MEDIA_KIND_IOS | MEDIA_KIND_OTHER;
// Rule values: the rule blocks its device type matched by type, at the
// severity the device-control plug-in logs blocks with.
constexpr int kRuleBlock = 3;
constexpr int kTypeOptical = 2;
constexpr int kTypeRemovable = 1;
constexpr int kCriteriaType = 1;
constexpr int kSeverity = 0x10080000;
constexpr int kFieldCount = 6;

struct MediaKind {
  const char *name;
  u32 bit;
};
constexpr MediaKind kKinds[] = {{"cdrom", MEDIA_KIND_CDROM},
                                {"usb", MEDIA_KIND_USB},
                                {"firewire", MEDIA_KIND_FIREWIRE},
                                {"ios", MEDIA_KIND_IOS},
                                {"other", MEDIA_KIND_OTHER}};

json_t *rule(int type) {
  return json_pack("{s:i, s:i, s:i, s:i, s:i}", "enabled", 1, "action", kRuleBlock, "type", type,
                   "criteria", kCriteriaType, "severity", kSeverity);
}

// The state one dump line of the "mac" item may change.
struct LegacyMac {
  bool agent_enabled = true;
  bool block_media = false;
  u32 blocked_kinds = kDefaultBlocked;
};

// One line "update:mac::<name>:<type>:<value>[:more values]".
void apply_line(char *line, LegacyMac *mac) {
  char *fields[kFieldCount];
  for (char *&field : fields) {
    field = strsep(&line, ":");
    if (!field) return;
  }
  if (strcmp(fields[0], "update") != 0 || strcmp(fields[1], "mac") != 0 || *fields[2]) return;
  const char *name = fields[3];
  const char *type = fields[4];
  const char *value = fields[5];
  if (strcmp(name, "agent_enabled") == 0 && strcmp(type, "bool") == 0) {
    mac->agent_enabled = strcasecmp(value, "yes") == 0;
  } else if (strcmp(name, "block_media") == 0 && strcmp(type, "bool") == 0) {
    mac->block_media = strcasecmp(value, "no") != 0;
  } else if (strcmp(name, "block_media_exceptions") == 0 && strcmp(type, "string") == 0) {
    media_kind_unblock(&mac->blocked_kinds, value);
    while (const char *more = strsep(&line, ":")) media_kind_unblock(&mac->blocked_kinds, more);
  }
}

}  // namespace

void media_kind_unblock(u32 *blocked_kinds, const char *name) {
  for (const MediaKind &kind : kKinds)
    if (strcmp(name, kind.name) == 0) *blocked_kinds &= ~kind.bit;
}

void settings_write_logged(const char *path, json_t *values) {
  if (!path) {
    event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, "error", "No path");
    json_decref(values);
    return;
  }
  if (!values) {
    event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, "error", "Cannot format path %s",
                     path);
    return;
  }
  if (json_t *refused = rpc_api_screen_values_set(values, 0)) {
    event_log_printf(EVENT_TARGETS_NO_STORE, EVENT_CLASS_ERROR, "error", "Wrong format for path %s",
                     path);
    json_decref(refused);
  }
}

void devctl_settings_parse(const char *text, u32 length) {
  // The dump is text up to its first NUL, never beyond the buffer.
  const size_t size = text ? strnlen(text, length) : 0;
  char *copy = static_cast<char *>(malloc(size + 1));
  if (!copy) qor_out_of_memory();
  if (size) memcpy(copy, text, size);
  copy[size] = 0;
  LegacyMac mac;
  for (char *rest = copy, *line; (line = strsep(&rest, "\n"));) apply_line(line, &mac);
  free(copy);
  devctl_settings_set(mac.block_media && mac.agent_enabled, mac.blocked_kinds);
}

void devctl_settings_set(bool enable, u32 blocked_kinds) {
  // A running scanner already holds the record and its lock; loading it
  // again would drop changes not yet saved under its threads.
  if (!status_ready()) status_init(0);
  if (!enable) return;
  settings_write_logged(kEnabledPath, json_pack("{s:i}", kEnabledPath, 1));
  json_t *rules = json_array();
  if (!rules) return;
  if (blocked_kinds & MEDIA_KIND_CDROM) json_array_append_new(rules, rule(kTypeOptical));
  if (blocked_kinds & kOtherRemovable) json_array_append_new(rules, rule(kTypeRemovable));
  settings_write_logged(kProfilesPath, json_pack("{s:o}", kProfilesPath, rules));
  status_set_devctl_flag(1);
  status_save();
}
