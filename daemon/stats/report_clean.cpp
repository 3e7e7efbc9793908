// The report-clear command: day files older than the configured lifetime
// are deleted, and directories left empty by an earlier run removed, all
// from descriptors of the folders without following a link.
#include "daemon/stats/report_clean.h"

#include <dirent.h>
#include <fcntl.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon/stats/report_days.h"
#include "daemon/stats/reports.h"
#include "ipc/config_rpc.h"
#include "platform/dirfd/dirfd_ops.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/qor_time.h"
#include "platform/refused_entry.h"
#include "schema/settings_bounds.h"

namespace {

constexpr u32 kParamEvent = 0x1510007F;
constexpr u32 kDirRemoveEvent = 0x15100042;
constexpr u32 kDirOpenEvent = 0x15100043;
constexpr u32 kDeleteEvent = 0x15100056;
constexpr size_t kPathMax = 4094;

void report_failure(u32 event_id, const char *kind, const std::string &path) {
  qor_lasterr_set(QOR_KIND_ERRNO, errno);
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  EventLogArg name(kind, path.c_str());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &reason, &name);
}

// Cleans the folder open at fd (taken over and closed), dir naming it in
// events: the count of failures, and in *empty whether it held nothing.
// Every step goes from a descriptor
// without following a link, since the folder may be one another user can
// write, so nothing outside it is entered or deleted.
int clean_at(int fd, const std::string &dir, i64 cutoff, bool *empty) {
  DIR *listing = fdopendir(fd);
  if (!listing) {
    report_failure(kDirOpenEvent, "Dir", dir);
    close(fd);
    return 1;
  }
  int failures = 0;
  *empty = true;
  while (const dirent *entry = readdir(listing)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    *empty = false;
    const std::string path = dir + "/" + name;
    if (path.size() > kPathMax) continue;
    struct stat st;
    if (fstatat(dirfd(listing), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = dirfd_open_dir(dirfd(listing), name);
      if (sub < 0) {
        report_failure(kDirOpenEvent, "Dir", path);
        ++failures;
        continue;
      }
      bool sub_empty = false;
      failures += clean_at(sub, path, cutoff, &sub_empty);
      if (sub_empty && dirfd_remove(dirfd(listing), name, AT_REMOVEDIR) != 0) {
        report_failure(kDirRemoveEvent, "Dir", path);
        ++failures;
      }
      continue;
    }
    long long key;
    char dot_rest;
    if (!S_ISREG(st.st_mode) || sscanf(name, "%lld.%c", &key, &dot_rest) != 2 || key >= cutoff)
      continue;
    if (dirfd_remove(dirfd(listing), name, 0) != 0) {
      report_failure(kDeleteEvent, "File", path);
      ++failures;
    }
  }
  closedir(listing);
  return failures;
}

// dir's parent is the administrator's setting; dir itself is reached from
// the parent's descriptor, never through a link put in its place.
int clean(std::string dir, i64 cutoff, bool report_missing) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? dir : dir.substr(slash + 1);
  const int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int fd = parent_fd < 0 ? -1 : dirfd_open_dir(parent_fd, leaf.c_str());
  if (fd < 0) {
    const int err = errno;
    if (parent_fd >= 0) close(parent_fd);
    if (err == ELOOP || err == ENOTDIR) {
      refused_entry_event(dir.c_str(), err);
      return 1;
    }
    if (!report_missing) return 0;
    errno = err;
    report_failure(kDirOpenEvent, "Dir", dir);
    return 1;
  }
  bool empty = false;
  int failures = clean_at(fd, dir, cutoff, &empty);
  if (empty && dirfd_remove(parent_fd, leaf.c_str(), AT_REMOVEDIR) != 0) {
    report_failure(kDirRemoveEvent, "Dir", dir);
    ++failures;
  }
  close(parent_fd);
  return failures;
}

}  // namespace

int report_dir_clean(const char *dir, int days, bool report_missing) {
  const i64 cutoff = report_day_key(qor_time()) - static_cast<i64>(days) * REPORT_DAY_SECONDS;
  return clean(dir, cutoff, report_missing);
}

int report_cleanup() {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", "daemon.settings.report"), 0);
  json_int_t lifetime = 0;
  const char *path = nullptr;
  // Read whole, never cut: a lifetime outside its bounds cleans nothing.
  if (!values || json_unpack(values, "{s:{s:I, s:s}}", "daemon.settings.report", "lifetime",
                             &lifetime, "path", &path) != 0 ||
      lifetime == 0 || !settings_bound_holds("daemon.settings.report.lifetime", lifetime)) {
    json_decref(values);
    EventLogArg param("Param", "report_lifetime");
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kParamEvent, &param);
    return 1;
  }
  const std::string reports = std::string(path) + "/reports";
  json_decref(values);
  return report_dir_clean(reports.c_str(), static_cast<int>(lifetime), false);
}
