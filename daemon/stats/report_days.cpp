// Day files of the mail reports and the recording of one scan. The report
// folder may be one another user can write, and root writes it: every
// level below it and every day file is reached from its parent's
// descriptor.
#include "daemon/stats/report_days.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dirfd/dirfd_ops.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/qor_path.h"
#include "platform/refused_entry.h"
#include "platform/write_all.h"

namespace {

constexpr u32 kDirEvent = 0x15100041;
constexpr u32 kWriteEvent = 0x1510005E;
constexpr size_t kStatsFileSize = REPORT_COUNTERS * 8;
constexpr mode_t kNewFileMode = 0644;
// Room left for the three texts after the time, the statuses, the tabs and
// the newline: each gets at most a third of it.
constexpr size_t kTextMax = (REPORT_LINE_MAX - 20 - 3 * 11 - 7) / 3;

std::string printable(const std::string &text) {
  std::string out = text.substr(0, kTextMax);
  for (char &c : out)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return out;
}

void report_write_failed(const std::string &path) {
  qor_lasterr_set(QOR_KIND_ERRNO, errno);
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  EventLogArg file("File", path.c_str());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kWriteEvent, &reason, &file);
}

void report_dir_failure(const std::string &dir) {
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  EventLogArg name("Dir", dir.c_str());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kDirEvent, &reason, &name);
}

// A folder below the report folder, made when missing: never through a
// link, which is named in an event instead; -1 after its event.
int open_level(int dirfd, const std::string &path, const char *name, bool make) {
  const int fd = make ? dirfd_make_dir(dirfd, name, 0755) : dirfd_open_dir(dirfd, name);
  if (fd >= 0 || (!make && errno == ENOENT)) return fd;
  if (errno == ELOOP || errno == ENOTDIR || errno == EINVAL) {
    refused_entry_event(path.c_str(), errno);
  } else {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    report_dir_failure(path);
  }
  return -1;
}

// The domain's folder "<root>/reports/<domain>": root is the
// administrator's setting; every level below it is reached from its
// parent's descriptor, so that a link another user put in place of one
// never leads root's writes or reads elsewhere. -1 (after an event unless
// it is only missing).
int open_domain_dir(const std::string &root, const std::string &domain, bool make) {
  if (make) {
    std::vector<char> root_text(root.begin(), root.end());
    root_text.push_back('\0');
    if (qor_dir_create(root_text.data()) != 0) {
      report_dir_failure(root);
      return -1;
    }
  }
  const int top = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0 && make) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    report_dir_failure(root);
  }
  if (top < 0) return -1;
  const int reports = open_level(top, root + "/reports", "reports", make);
  close(top);
  if (reports < 0) return -1;
  const int fd = open_level(reports, report_domain_dir(root, domain), domain.c_str(), make);
  close(reports);
  return fd;
}

// The domain folder of a day file's path as report_day_*_path made it.
int open_day_dir(const std::string &path) {
  const size_t leaf = path.rfind('/');
  const size_t domain = leaf == std::string::npos || leaf == 0 ? std::string::npos
                                                                : path.rfind('/', leaf - 1);
  static const std::string kReports = "/reports";
  if (domain == std::string::npos || domain < kReports.size() ||
      path.compare(domain - kReports.size(), kReports.size(), kReports) != 0)
    return -1;
  return open_domain_dir(path.substr(0, domain - kReports.size()),
                         path.substr(domain + 1, leaf - domain - 1), false);
}

const char *leaf_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// A day file opened inside its folder: only root's regular file with one
// name, reached without a link and without blocking. A refused one is
// named in an event.
int open_day_file(int dirfd, const std::string &path, int flags) {
  const int fd = dirfd_open_file(dirfd, leaf_of(path), flags, 0600, geteuid());
  if (fd < 0 && dirfd_refusal(errno)) refused_entry_event(path.c_str(), errno);
  return fd;
}

void append_line(int dirfd, const std::string &path, const std::string &line) {
  const int fd = open_day_file(dirfd, path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return;
  if (!write_all(fd, line)) report_write_failed(path);
  close(fd);
}

// Replaces the file inside dirfd, keeping the mode of the file it replaces.
void replace_file(int dirfd, const std::string &path, const void *data, size_t size) {
  const char *name = leaf_of(path);
  struct stat old;
  const mode_t mode =
      fstatat(dirfd, name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)
          ? old.st_mode & 07777
          : kNewFileMode;
  if (!dirfd_replace_file(dirfd, name, data, size, mode)) report_write_failed(path);
}

// The counters of a day file inside dirfd; zeros for a missing, refused or
// short one.
void stats_read_at(int dirfd, const std::string &path, u64 counters[REPORT_COUNTERS]) {
  memset(counters, 0, REPORT_COUNTERS * sizeof *counters);
  const int fd = open_day_file(dirfd, path, O_RDONLY);
  if (fd < 0) return;
  u8 bytes[kStatsFileSize];
  const size_t got = read_all(fd, bytes, sizeof bytes);
  close(fd);
  if (got != sizeof bytes) return;
  for (int i = 0; i < REPORT_COUNTERS; ++i) {
    u64 v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | bytes[i * 8 + b];
    counters[i] = v;
  }
}

// Text field up to the next tab: false when it is missing or too long.
bool take_field(const char **at, const char *end, std::string *out) {
  const char *tab = static_cast<const char *>(memchr(*at, '\t', static_cast<size_t>(end - *at)));
  if (!tab || tab - *at > REPORT_LINE_MAX) return false;
  out->assign(*at, tab);
  *at = tab + 1;
  return true;
}

// A decimal number (optional sign) that ends at a tab or at the line's end.
bool take_number(const char **at, const char *end, long long *out, bool last) {
  const char *stop = last ? end : static_cast<const char *>(
                                      memchr(*at, '\t', static_cast<size_t>(end - *at)));
  if (!stop || stop == *at || stop - *at > 24) return false;
  const std::string text(*at, stop);
  char *parsed_end = nullptr;
  errno = 0;
  *out = strtoll(text.c_str(), &parsed_end, 10);
  if (errno || *parsed_end != '\0' || !(isdigit(static_cast<unsigned char>(text.back()))))
    return false;
  *at = last ? stop : stop + 1;
  return true;
}

}  // namespace

i64 report_day_key(i64 t) {
  i64 rest = t % REPORT_DAY_SECONDS;
  if (rest < 0) rest += REPORT_DAY_SECONDS;
  return t - rest;
}

std::string report_domain_dir(const std::string &root, const std::string &domain) {
  return root + "/reports/" + domain;
}

std::string report_day_stats_path(const std::string &root, const std::string &domain, i64 key) {
  return report_domain_dir(root, domain) + "/" + std::to_string(key) + ".stats";
}

std::string report_day_threats_path(const std::string &root, const std::string &domain,
                                    i64 key) {
  return report_domain_dir(root, domain) + "/" + std::to_string(key) + ".threats.dat";
}

void report_day_stats_read(const std::string &path, u64 counters[REPORT_COUNTERS]) {
  memset(counters, 0, REPORT_COUNTERS * sizeof *counters);
  const int dirfd = open_day_dir(path);
  if (dirfd < 0) return;
  stats_read_at(dirfd, path, counters);
  close(dirfd);
}

std::string report_threat_line(const ReportThreat &t) {
  return std::to_string(t.time) + "\t" + printable(t.from) + "\t" + printable(t.to) + "\t" +
         printable(t.threat) + "\t" + std::to_string(t.av_status) + "\t" +
         std::to_string(t.as_status) + "\t" + std::to_string(t.action) + "\n";
}

bool report_threat_line_parse(const char *line, size_t length, ReportThreat *out) {
  const char *at = line;
  const char *end = line + length;
  if (end > at && end[-1] == '\n') --end;
  if (end > at && end[-1] == '\r') --end;
  long long time, av, as, action;
  ReportThreat parsed;
  if (!take_number(&at, end, &time, false) || !take_field(&at, end, &parsed.from) ||
      !take_field(&at, end, &parsed.to) || !take_field(&at, end, &parsed.threat) ||
      !take_number(&at, end, &av, false) || !take_number(&at, end, &as, false) ||
      !take_number(&at, end, &action, true))
    return false;
  for (long long v : {av, as, action})
    if (v < INT32_MIN || v > INT32_MAX) return false;
  parsed.time = time;
  parsed.av_status = static_cast<int>(av);
  parsed.as_status = static_cast<int>(as);
  parsed.action = static_cast<int>(action);
  *out = parsed;
  return true;
}

std::vector<ReportThreat> report_threats_read(const std::string &path) {
  std::vector<ReportThreat> threats;
  const int dirfd = open_day_dir(path);
  if (dirfd < 0) return threats;
  const int fd = open_day_file(dirfd, path, O_RDONLY);
  close(dirfd);
  if (fd < 0) return threats;
  FILE *file = fdopen(fd, "r");
  if (!file) {
    close(fd);
    return threats;
  }
  char *line = nullptr;
  size_t size = 0;
  for (;;) {
    const ssize_t n = getline(&line, &size, file);
    ReportThreat threat;
    if (n <= 0 || !report_threat_line_parse(line, static_cast<size_t>(n), &threat)) break;
    threats.push_back(threat);
  }
  free(line);
  fclose(file);
  return threats;
}

bool report_classify(int av, int as, u64 inc[REPORT_COUNTERS]) {
  memset(inc, 0, REPORT_COUNTERS * sizeof *inc);
  inc[REPORT_TOTAL] = 1;
  if (av == 201 || av == 202 || av == 300) {
    inc[REPORT_THREATS] = inc[REPORT_CLEAN] = 1;
    return true;
  }
  if (as == 300) {
    inc[REPORT_SPAM] = inc[REPORT_CLEAN] = 1;
  } else if (av == 203 || av == 500 || as == 400 || as == 500 || as == 201) {
    inc[REPORT_NOT_SCANNED] = inc[REPORT_CLEAN] = 1;
  } else if (av == 100 && as == 100) {
    inc[REPORT_NOT_SCANNED] = 1;
  } else {
    inc[REPORT_CLEAN] = 1;
  }
  return false;
}

void report_day_update(const std::string &root, const std::string &domain,
                       const ReportThreat &threat) {
  const int dirfd = open_domain_dir(root, domain, true);
  if (dirfd < 0) return;
  const i64 key = report_day_key(threat.time);
  const std::string stats_path = report_day_stats_path(root, domain, key);
  u64 counters[REPORT_COUNTERS];
  stats_read_at(dirfd, stats_path, counters);
  u64 increments[REPORT_COUNTERS];
  if (report_classify(threat.av_status, threat.as_status, increments))
    append_line(dirfd, report_day_threats_path(root, domain, key), report_threat_line(threat));
  u8 bytes[kStatsFileSize];
  for (int i = 0; i < REPORT_COUNTERS; ++i) {
    const u64 v = counters[i] + increments[i];
    for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<u8>(v >> (8 * b));
  }
  replace_file(dirfd, stats_path, bytes, sizeof bytes);
  close(dirfd);
}

std::vector<std::string> report_domain_candidates(const char *address) {
  std::vector<std::string> names;
  if (!address) return names;
  const std::string text = address;
  const size_t at = text.find('@');
  if (at == std::string::npos) return names;
  names.push_back(text);
  names.push_back(text.substr(at + 1));
  for (size_t dot = text.find('.', at + 1); dot != std::string::npos;
       dot = text.find('.', dot + 1))
    names.push_back(text.substr(dot + 1));
  return names;
}
