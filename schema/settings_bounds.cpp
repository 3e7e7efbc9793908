// The bounds table of the settings values the programs read. One row per
// member, each on one line: tools/settings_bounds_check.py reads the rows
// to find readers of members that have none.
#include "schema/settings_bounds.h"

#include <cstdlib>
#include <cstring>

#include "platform/host_callbacks.h"
#include "platform/placeholders.h"

namespace {

using K = SettingsBoundKind;

constexpr int64_t kI32Min = INT32_MIN;
constexpr int64_t kI32Max = INT32_MAX;
constexpr int64_t kU32Max = UINT32_MAX;
constexpr int64_t kI64Min = INT64_MIN;
constexpr int64_t kI64Max = INT64_MAX;
// The scanner's workers: the three counts together stay within its cap of
// 128, so that every list gets the workers its count asks for.
constexpr int64_t kListWorkers = 32;
constexpr int64_t kSharedWorkers = 64;
// The scanner's socket name with room for the suffix of a fallback name
// (".<random>", 11 bytes) inside the 106 bytes an abstract address holds.
constexpr int64_t kSocketPathMax = 95;
// A day: the longest an agent that reported itself unavailable waits.
constexpr int64_t kDaySeconds = 86400;
// Timer periods in milliseconds: from a tenth of a second to a day.
constexpr int64_t kShortestPeriodMs = 100;
constexpr int64_t kDayMs = 86400000;
// Ports a program running as the restricted user can bind, and ports a
// client connects to (0: none named).
constexpr int64_t kUnprivilegedPort = 1024;
constexpr int64_t kPortMax = 65535;
// The documented maximum of the cache sizes: 1 Mi slots (about 100 MiB of
// scan-cache store, 32 MiB of clean-file cache).
constexpr int64_t kCacheSlotsMax = 1048576;
// Days whose seconds still fit the 32-bit age the status record compares.
constexpr int64_t kVdbAgeDaysMax = 49710;
// A locale name as LANG and LANGUAGE carry it into every program the
// daemon starts: the longest the system's own names reach ("language_
// TERRITORY.codeset@modifier") with room, and no byte that names a file.
constexpr int64_t kLocaleNameMax = kSettingsLocaleNameMax;
// The scan-cache key: signing needs no more, and it stays a small part of
// the one message in which the scan-cache server reads its settings.
constexpr int64_t kScacheKeyMax = 4096;
// A detection line template: as long as the line it is formatted into
// (platform/placeholders.h), so that its own text is logged whole, and few
// enough placeholders that a formatted line stays small before its cap.
constexpr int64_t kTemplateBytesMax = kLogLineMax;
constexpr int64_t kTemplatePlaceholdersMax = 64;

}  // namespace

const SettingsBound kSettingsBounds[] = {
    {"daemon.settings.general.sock_path", K::kText, 1, kSocketPathMax},
    {"daemon.settings.general.num_thrd_fast", K::kRange, 0, kListWorkers},
    {"daemon.settings.general.num_thrd_shared", K::kRange, 0, kSharedWorkers},
    {"daemon.settings.general.num_thrd_normal", K::kRange, 0, kListWorkers},
    {"daemon.settings.general.restricted_user", K::kOwnAccount, 0, 0},
    {"daemon.settings.general.restart_ex_unavailable_time_delay", K::kRange, 0, kDaySeconds},
    {"daemon.settings.general.restart_sigerr_max_count", K::kRange, 1, kU32Max},
    {"daemon.settings.scheduler.settings.tasks[].task_id", K::kRange, kI32Min, kI32Max},
    {"daemon.settings.scheduler.settings.tasks[].name.ids_of_default_text", K::kRange, kI32Min, kI32Max},
    {"daemon.settings.scheduler.settings.tasks[].trigger.max_defer", K::kRange, kI32Min, kI32Max},
    {"daemon.settings.scheduler.settings.tasks[].action.common.zal_plugin_id", K::kRange, kI32Min, kI32Max},
    {"daemon.settings.scheduler.settings.deferred_tasks_wait_for_response", K::kRange, kI32Min, kI32Max},
    {"daemon.settings.scheduler.settings.user_for_external_cmd", K::kAccount, 0, 0},
    {"daemon.settings.update.out_virus_signature_db_alert.max_vdb_age", K::kRange, 0, kVdbAgeDaysMax},
    {"daemon.settings.update.minimal_update_interval", K::kRange, 0, kU32Max},
    {"daemon.settings.update.treshold_value_for_non_mirrors_updates", K::kRange, 0, kU32Max},
    {"daemon.settings.update.max_run_time", K::kRange, 0, kUpdateRunSecondsMax},
    {"daemon.settings.update.server.proxy.server.port", K::kRange, 0, kPortMax},
    {"daemon.settings.update.failsafe_server.proxy.server.port", K::kRange, 0, kPortMax},
    {"daemon.settings.proxy.server.port", K::kRange, 0, kPortMax},
    {"daemon.settings.scache.port", K::kRange, 0, kPortMax},
    // An index of the system log's facility table; 0 names none.
    {"daemon.settings.syslog.facility", K::kRange, 0, 19},
    {"daemon.settings.report.lifetime", K::kRange, 0, kI32Max},
    {"daemon.settings.disklogs.lifetime", K::kRange, kI32Min, kI32Max},
    {"daemon.settings.disklogs.optimize_percent", K::kRange, kI32Min, kI32Max},
    {"daemon.settings.disklogs.max_last", K::kRange, kI32Min, kI32Max},
    {"daemon.settings.general.lang", K::kLocaleName, 0, kLocaleNameMax},
    {"daemon.settings.general.language", K::kLocaleName, 0, kLocaleNameMax},
    {"daemon.settings.syslog.log_format_summ", K::kTemplate, kTemplatePlaceholdersMax, kTemplateBytesMax},
    {"daemon.settings.syslog.log_format_part", K::kTemplate, kTemplatePlaceholdersMax, kTemplateBytesMax},
    {"daemon.settings.global_scanner.antispam", K::kTemplate, kTemplatePlaceholdersMax, kTemplateBytesMax},
    {"plugins.scache.hmac_key", K::kText, 0, kScacheKeyMax},
    {"plugins.proxy.verbose", K::kRange, 0, kU32Max},
    {"plugins.proxy.url_black.url", K::kUrlEntries, 0, 0},
    {"plugins.proxy.url_white.url", K::kUrlEntries, 0, 0},
    {"plugins.proxy.url_exclude.url", K::kUrlEntries, 0, 0},
    {"plugins.proxy.listen_port", K::kRange, kUnprivilegedPort, kPortMax},
    {"plugins.scache.port", K::kRange, kUnprivilegedPort, kPortMax},
    {"plugins.scache.cache_entries", K::kRange, 1, kCacheSlotsMax},
    {"plugins.scache.loglevel", K::kRange, 0, 4},
    {"plugins.fac.settings.type", K::kRange, 1, 4},
    {"plugins.fac.settings.clean_file_cache.size", K::kRange, 0, kCacheSlotsMax},
    {"plugins.sva.epsec_port", K::kRange, kUnprivilegedPort, kPortMax},
    {"plugins.mdm.settings.port", K::kRange, 0, kPortMax},
    {"plugins.sva.msg_mdm_intervals.protection_status.min_repeat_time", K::kPeriod, kShortestPeriodMs, kDayMs},
    {"plugins.sva.msg_mdm_intervals.protection_status.max_repeat_time", K::kPeriod, kShortestPeriodMs, kDayMs},
    {"plugins.sva.msg_mdm_intervals.policy_status.repeat_time", K::kPeriod, kShortestPeriodMs, kDayMs},
    {"runtime.settings.action_after_last_scan", K::kWhole, 0, 0},
    {"runtime.settings.features", K::kWhole, 0, 0},
    {"runtime.settings.action_after_last_scan.count_down_started.tv_sec", K::kRange, kI64Min, kI64Max},
    {"runtime.settings.action_after_last_scan.count_down_started.tv_nsec", K::kRange, kI64Min, kI64Max},
};
const size_t kSettingsBoundsCount = sizeof kSettingsBounds / sizeof kSettingsBounds[0];

const SettingsBound *settings_bound(const char *member) {
  for (const SettingsBound &row : kSettingsBounds)
    if (strcmp(row.member, member) == 0) return &row;
  return nullptr;
}

bool settings_bound_holds(const char *member, int64_t value) {
  const SettingsBound *row = settings_bound(member);
  if (!row) return true;
  if (row->kind == K::kPeriod && value == 0) return true;
  return (row->kind != K::kRange && row->kind != K::kPeriod) ||
         (value >= row->low && value <= row->high);
}

int64_t settings_bound_high(const char *member) {
  const SettingsBound *row = settings_bound(member);
  if (!row) abort();
  return row->high;
}

int64_t settings_bound_low(const char *member) {
  const SettingsBound *row = settings_bound(member);
  if (!row) abort();
  return row->low;
}

bool settings_url_entry_valid(const char *text, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool settings_locale_name_valid(const char *member, const char *text, size_t length) {
  const SettingsBound *row = settings_bound(member);
  if (!row || row->kind != K::kLocaleName || !text) return false;
  if (static_cast<int64_t>(length) < row->low || static_cast<int64_t>(length) > row->high)
    return false;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '_' && c != '.' && c != '@' && c != '-') return false;
  }
  return true;
}

size_t settings_template_placeholders(const char *text, size_t length) {
  size_t count = 0;
  for (size_t i = 0; i < length; ++i) {
    // As the expander reads it: a backslash takes the byte after it along.
    if (text[i] == '\\') {
      i++;
      continue;
    }
    if (text[i] != '%') continue;
    const void *close = memchr(text + i + 1, '%', length - i - 1);
    if (!close) break;
    const size_t end = static_cast<size_t>(static_cast<const char *>(close) - text);
    if (end > i + 1) count++;
    i = end;
  }
  return count;
}
