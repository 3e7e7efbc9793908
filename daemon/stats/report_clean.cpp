// The report-clear command: day files older than the configured lifetime
// are deleted, and directories left empty by an earlier run removed.
#include "daemon/stats/report_clean.h"

#include <jansson.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "daemon/stats/report_days.h"
#include "daemon/stats/reports.h"
#include "ipc/config_rpc.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/qor_path.h"
#include "platform/qor_time.h"

namespace {

constexpr u32 kParamEvent = 0x1510007F;
constexpr u32 kDirRemoveEvent = 0x15100042;
constexpr u32 kDirOpenEvent = 0x15100043;
constexpr u32 kDeleteEvent = 0x15100056;
constexpr size_t kPathMax = 4094;

void report_failure(u32 event_id, const char *kind, const std::string &path) {
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  EventLogArg name(kind, path.c_str());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &reason, &name);
}

int clean(const std::string &dir, i64 cutoff, bool report_missing) {
  qor_dir *listing = qor_dir_open(dir.c_str());
  if (!listing) {
    if (!report_missing) return 0;
    report_failure(kDirOpenEvent, "Dir", dir);
    return 1;
  }
  int failures = 0;
  bool any = false;
  char *name = nullptr;
  while (qor_dir_read(listing, &name, nullptr) == 0) {
    any = true;
    const std::string path = dir + "/" + name;
    if (path.size() > kPathMax) continue;
    // Links are never followed, neither into directories nor to files.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      failures += clean(path, cutoff, true);
      continue;
    }
    long long key;
    char dot_rest;
    if (!S_ISREG(st.st_mode) || sscanf(name, "%lld.%c", &key, &dot_rest) != 2 || key >= cutoff)
      continue;
    if (qor_file_delete(path.c_str(), nullptr) != 0) {
      report_failure(kDeleteEvent, "File", path);
      ++failures;
    }
  }
  qor_dir_close(listing);
  if (!any && qor_dir_remove(dir.c_str()) != 0) {
    report_failure(kDirRemoveEvent, "Dir", dir);
    ++failures;
  }
  return failures;
}

}  // namespace

int report_dir_clean(const char *dir, int days, bool report_missing) {
  const i64 cutoff = report_day_key(qor_time()) - static_cast<i64>(days) * REPORT_DAY_SECONDS;
  return clean(dir, cutoff, report_missing);
}

int report_cleanup() {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", "daemon.settings.report"), 0);
  int lifetime = 0;
  const char *path = nullptr;
  if (!values || json_unpack(values, "{s:{s:i, s:s}}", "daemon.settings.report", "lifetime",
                             &lifetime, "path", &path) != 0 ||
      lifetime == 0) {
    json_decref(values);
    EventLogArg param("Param", "report_lifetime");
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kParamEvent, &param);
    return 1;
  }
  const std::string reports = std::string(path) + "/reports/";
  json_decref(values);
  return report_dir_clean(reports.c_str(), lifetime, false);
}
