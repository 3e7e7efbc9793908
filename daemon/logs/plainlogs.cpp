// The plain logs: the settings snapshot that gives each log slot its file,
// the line writer, per-scan files and the request that deletes the files.
#include "daemon/logs/plainlogs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/config/ce_observer.h"
#include "daemon/logs/config_observers.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/logs/iso_date.h"
#include "daemon/logs/log_folder.h"
#include "daemon/settings/json_path.h"
#include "engine/translate/translator.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/list.h"
#include "platform/oom.h"
#include "platform/qor_file.h"
#include "platform/qor_path.h"
#include "platform/qor_time.h"
#include "platform/write_all.h"

namespace {

constexpr u32 kDirFailedEvent = 0x15100041;
constexpr u32 kWriteFailedEvent = 0x1510005E;
constexpr int kCommaFormat = 2;
constexpr size_t kUniquePathMax = 4095;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr int kLockTries = 20;
constexpr useconds_t kLockRetryMicroseconds = 10000;

struct PlainLog {
  int slot;
  const char *file;     // appended to "path"
  const char *pattern;  // the files request 96 deletes
  u32 bit;
  int (*offered)(int enabled);  // none: the "cls" bit alone
};

const PlainLog kPlainLogs[] = {
    {DISKLOG_SLOT_EVENTS, "/eventslog.txt", "eventslog.txt", 0x1, nullptr},
    {DISKLOG_SLOT_THREATS, "/threatslog.txt", "threatslog.txt", 0x2, nullptr},
    {DISKLOG_SLOT_SCANS, "/scanlog.%u.txt", "scanlog.*.txt", 0x4, nullptr},
    {DISKLOG_SLOT_ANTISPAM, "/spamlog.txt", "spamlog.txt", 0x8, itype_has_antispam},
    {DISKLOG_SLOT_FIREWALL, "/firewalllog.txt", "firewalllog.txt", 0x10, itype_has_firewall_log},
    {DISKLOG_SLOT_DEVICE_CONTROL, "/devctllog.txt", "devctllog.txt", 0x40, itype_has_devctl},
    {DISKLOG_SLOT_WEB_CONTROL, "/webctllog.txt", "webctllog.txt", 0x20, itype_has_webctl},
    {DISKLOG_SLOT_URLS, "/urllog.txt", "urllog.txt", 0x80, itype_has_web_protection},
};

bool selected(const PlainLog &log, u32 cls) {
  const u32 bit = cls & log.bit;
  return log.offered ? log.offered(static_cast<int>(bit)) != 0 : bit != 0;
}

// The file's exclusive lock, waited for a while: the daemon's own writers
// hold it only for a line. false with errno when it stays taken, which is
// another process holding it, perhaps another user through a descriptor
// it kept from the time it owned the file.
bool lock_plain_file(int fd) {
  for (int tries = kLockTries; flock(fd, LOCK_EX | LOCK_NB) != 0; --tries) {
    if (errno != EWOULDBLOCK || tries == 0) return false;
    usleep(kLockRetryMicroseconds);
  }
  return true;
}

// A plain-log file opened for appending under its exclusive lock, or -1.
// The folder may be one another user can write, and the scanner writes as
// root: only a regular file of root's with one name is taken, reached
// without a link and without blocking; anything else, and a lock that stays
// taken, is refused with its event. Other failures are reported only when
// report_all is set.
int open_plain_file(const char *path, bool report_all) {
  int fd = log_folder_path_open(path, O_WRONLY | O_CREAT, 0600);
  if (fd >= 0 && !lock_plain_file(fd)) {
    const int busy = errno;
    close(fd);
    errno = busy;
    log_folder_refused(path);
    return -1;
  }
  if (fd < 0 && (report_all || log_folder_refusal(errno))) log_folder_refused(path);
  return fd;
}

void report_write_failed(const char *path) {
  const EventLogArg file("File", path);
  const EventLogArgErrno reason("Reason", errno);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kWriteFailedEvent, &file, &reason);
}

// One snapshot of the settings: whether and how plain logs are written,
// and the file of each slot ("%u" pattern for scans), empty where none.
class CEPlainlogs : public CEJsonPathObserver {
 public:
  explicit CEPlainlogs(const char *path) : CEJsonPathObserver(path) {
    json_get_bool_checked(json_path_get(Value(), "enabled"), &enabled_);
    format_ = json_path_get_int_checked(Value(), "format");
    if (enabled_) Resolve();
  }

  bool Enabled() const { return enabled_; }
  char Separator() const { return format_ == kCommaFormat ? ',' : '\t'; }
  // The slot's path, or none.
  const char *Path(int slot) const {
    return static_cast<size_t>(slot) < paths_.size() && !paths_[slot].empty()
               ? paths_[slot].c_str()
               : nullptr;
  }
  const char *Dir() const {
    const char *dir = nullptr;
    json_get_string_checked(json_path_get(Value(), "path"), &dir);
    return dir;
  }

 private:
  void Resolve() {
    std::string dir = Dir();
    if (qor_dir_create(&dir[0]) != 0) {
      const EventLogArg where("Dir", dir.c_str());
      const EventLogArgQorError reason("Reason", qor_lasterr_code());
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kDirFailedEvent, &where, &reason);
      enabled_ = false;
      return;
    }
    const u32 cls = static_cast<u32>(json_path_get_int_checked(Value(), "cls"));
    for (const PlainLog &log : kPlainLogs) {
      if (static_cast<size_t>(log.slot) >= paths_.size()) paths_.resize(log.slot + 1);
      if (!selected(log, cls)) {
        disklog_table_clear_plain_path(log.slot);
        continue;
      }
      std::string path = dir + log.file;
      if (log.slot == DISKLOG_SLOT_SCANS) {
        paths_[log.slot] = path;
        continue;
      }
      const int fd = open_plain_file(path.c_str(), true);
      if (fd < 0) continue;
      close(fd);
      disklog_table_set_path(log.slot, path.c_str());
      paths_[log.slot] = path;
    }
  }

  bool enabled_ = false;
  int format_ = 0;
  std::vector<std::string> paths_;
};

CERefCounter<CEPlainlogs> *ce_plainlogs = nullptr;

// Holds one reference to the current snapshot for a scope.
class PlainlogsSnapshot {
 public:
  PlainlogsSnapshot() : snapshot_(ce_plainlogs ? ce_plainlogs->Get() : nullptr) {}
  ~PlainlogsSnapshot() {
    if (snapshot_) snapshot_->Unref();
  }
  PlainlogsSnapshot(const PlainlogsSnapshot &) = delete;
  PlainlogsSnapshot &operator=(const PlainlogsSnapshot &) = delete;

  const CEPlainlogs *operator->() const { return snapshot_; }
  explicit operator bool() const { return snapshot_ != nullptr; }

 private:
  CEPlainlogs *snapshot_;
};

std::string utf8_of(const std::u16string &value) {
  buffer *text = BufferNew(value.size() + 1);
  if (!text) qor_out_of_memory();
  append_value_text_raw(text, value);
  std::string out(BufferData(text), BufferLength(text));
  BufferFree(text);
  return out;
}

bool worth_a_line(const log_value_entry &entry) {
  for (const std::u16string &value : entry.values)
    if (!value.empty() && value != u"unknown") return true;
  return false;
}

// The header line of the column texts "Name=index,...", or nothing.
void append_header(std::string *out, buffer *texts, char separator) {
  if (!texts || BufferLength(texts) == 0) return;
  struct_list *names = parse_name_value_list(BufferData(texts), BufferLength(texts));
  if (!names) return;
  bool first = true;
  for (list_item *item = ListFirst(names); item; item = ListNext(item)) {
    const auto *pair = static_cast<const name_value_item *>(ListItemData(item));
    if (!first) *out += separator;
    first = false;
    plainlogs_append_field(out, pair->name ? pair->name : "", separator);
  }
  *out += "\r\n";
  ListFree(names);
}

}  // namespace

void ce_plainlogs_attach() { ce_observer_attach(&ce_plainlogs, "daemon.settings.plainlogs"); }
void ce_plainlogs_release() { ce_observer_release(&ce_plainlogs); }

void plainlogs_append_field(std::string *out, const std::string &text, char separator) {
  const bool enclose = text.find_first_of(std::string{separator, '\r', '\n'}) != std::string::npos;
  if (enclose) *out += '"';
  for (char c : text) {
    if (c == '"') *out += '"';
    *out += c;
  }
  if (enclose) *out += '"';
}

void plainlogs_write(const char *path, u64 time, const log_value_table *values, buffer *texts) {
  const PlainlogsSnapshot settings;
  if (!settings || !settings->Enabled() || !path) return;
  const int fd = open_plain_file(path, false);
  if (fd < 0) return;
  const char separator = settings->Separator();
  struct stat st;
  if (lseek(fd, 0, SEEK_END) < 0 || fstat(fd, &st) != 0) {
    report_write_failed(path);
    close(fd);
    return;
  }
  std::string text;
  if (st.st_size == 0) {
    text = kByteOrderMark;
    append_header(&text, texts, separator);
  }
  if (values && !values->entries.empty()) {
    const u64 ticks = time ? time : qor_time_now_filetime();
    char *date = iso_date_text(qor_filetime_to_unix(ticks));
    for (const log_value_entry &entry : values->entries) {
      if (!worth_a_line(entry)) continue;
      text += date ? date : "";
      for (const std::u16string &value : entry.values) {
        text += separator;
        plainlogs_append_field(&text, utf8_of(value), separator);
      }
      text += "\r\n";
    }
    free(date);
  }
  if (!text.empty() && !write_all(fd, text)) report_write_failed(path);
  close(fd);
}

char *plainlogs_get_path(int slot) {
  const PlainlogsSnapshot settings;
  if (!settings || !settings->Enabled()) return nullptr;
  const char *pattern = settings->Path(slot);
  if (!pattern) return nullptr;
  char path[kUniquePathMax + 1];
  if (qor_unique_file_create(pattern, path, sizeof path) != 0) return nullptr;
  char *copy = strdup(path);
  if (!copy) qor_out_of_memory();
  return copy;
}

void plainlogs_clear_request(DaemonCon *, const IpcMessageHeader *) {
  const PlainlogsSnapshot settings;
  if (!settings) return;
  // Names are matched and removed inside one descriptor of the folder, so
  // that a folder swapped in meanwhile loses nothing.
  const int dirfd = open(settings->Dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  DIR *dir = fdopendir(dirfd);
  if (!dir) {
    close(dirfd);
    return;
  }
  while (const dirent *entry = readdir(dir)) {
    for (const PlainLog &log : kPlainLogs) {
      if (log.offered && !log.offered(1)) continue;
      if (fnmatch(log.pattern, entry->d_name, FNM_PERIOD) != 0) continue;
      unlinkat(::dirfd(dir), entry->d_name, 0);
      break;
    }
  }
  closedir(dir);
}
