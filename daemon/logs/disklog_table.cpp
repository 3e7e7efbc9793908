// The disk-log table: its settings observer, the logs it builds at start,
// the append entry point and the table operations, and the retention run.
#include "daemon/logs/disklog_table.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon/config/ce_observer.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/core/core_requests.h"
#include "daemon/logs/config_observers.h"
#include "daemon/logs/disklog.h"
#include "daemon/settings/json_path.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_paths.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/qor_path.h"
#include "platform/qor_time.h"

namespace {

constexpr u32 kDeleteFailedEvent = 0x15100056;
// What the operations of a log without a store (or an empty slot) answer.
constexpr int kNoStore = QOR_E_INVALID_ARG;
constexpr u32 kSettingsValueEvent = 0x1510017C;
constexpr int kSettingsValueExit = 70;
constexpr size_t kGlobPatternMax = 1024;
// Preset before a file's details are queried, so that a file whose time was not filled in can be
// recognised and kept.
constexpr u64 kNoModificationTime = ~0ull;

// Adds nothing to its base but a type of its own for this settings observer.
class CEDisklogs : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

CERefCounter<CEDisklogs> *ce_disklogs = nullptr;
// Built once at attach and only read until release.
Disklog **disklog_table = nullptr;
// Stays 0 while there is no table, which makes every slot number out of range.
u32 disklog_table_length = 0;

// Holds one reference to the current snapshot for a scope.
class DisklogsSnapshot {
 public:
  // Without an attached observer the snapshot stays null and Value answers null. Otherwise the
  // reference obtained here is given back by the destructor.
  DisklogsSnapshot() : snapshot_(ce_disklogs ? ce_disklogs->Get() : nullptr) {}
  ~DisklogsSnapshot() {
    if (snapshot_) snapshot_->Unref();
  }
  // A copy would give back the same reference a second time.
  DisklogsSnapshot(const DisklogsSnapshot &) = delete;
  DisklogsSnapshot &operator=(const DisklogsSnapshot &) = delete;

  // The value is reached through the held snapshot, so use it only while this object lives.
  json_t *Value() const { return snapshot_ ? snapshot_->Value() : nullptr; }

  bool Bool(const char *key) const {
    bool value = false;
    json_get_bool_checked(json_path_get(Value(), key), &value);
    return value;
  }

  // An unsigned 32-bit key; missing, mistyped or negative ends the process.
  u32 U32(const char *key) const {
    // The value is read as an int, so the accepted range is 0 to 2147483647, not the full range of
    // u32.
    const int value = json_path_get_int_checked(Value(), key);
    if (value < 0) {
      const EventLogArg param("Param", key);
      const EventLogArgErrno why("Reason", ERANGE);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSettingsValueEvent, &param, &why);
      // _exit runs no exit handlers or static destructors, so the event has to be written before
      // it.
      _exit(kSettingsValueExit);
    }
    return static_cast<u32>(value);
  }

 private:
  CEDisklogs *snapshot_;
};

// Null covers a missing table, a slot out of range and a slot left empty. Callers cast int slots
// to unsigned, so -1 becomes 4294967295 and fails the same range check.
Disklog *slot_log(unsigned slot) {
  Disklog **table = disklog_table;
  if (!table || slot >= disklog_table_length) return nullptr;
  return table[slot];
}

// The slot must be within the table and still empty, because the assignment would lose a log
// already stored there.
template <class Log>
void create_log(int slot, const char *name, u32 kind) {
  char *path = nullptr;
  heap_str_printf(&path, "%s/%s", disklog_data_dir(), name);
  disklog_table[slot] = new Log(&path, kind, static_cast<u32>(slot));
  heap_str_free(&path);
}

void build_table() {
  disklog_table_length = DISKLOG_TABLE_SLOTS;
  // The trailing parentheses set every slot to null. Logs whose feature is off stay that way, and
  // both slot_log's callers and the deletes at release rely on it.
  disklog_table = new Disklog *[DISKLOG_TABLE_SLOTS]();
  create_log<Disklog>(DISKLOG_SLOT_EVENTS, "eventlog.dat", 0x10002);
  if (itype_has_antivirus(1)) {
    create_log<DisklogVeltra>(DISKLOG_SLOT_THREATS, "threatlog.dat", 0x10001);
    disklog_table[DISKLOG_SLOT_SCANS] = new DisklogScan(nullptr, 0);
  }
  // The default false leaves a log out when its setting is missing. These settings are read once
  // here, so a later change does not add or remove a log in the existing table.
  if (runtime_settings_get_bool("features.parctl.enabled", false))
    create_log<Disklog>(DISKLOG_SLOT_PARENTAL, "parentlog.dat", 0x10007);
  if (runtime_settings_get_bool("features.antispam.enabled", false))
    create_log<Disklog>(DISKLOG_SLOT_ANTISPAM, "antispamlog.dat", 0x10005);
  if (itype_has_firewall(1)) create_log<Disklog>(DISKLOG_SLOT_FIREWALL, "firewalllog.dat", 0x10003);
  if (runtime_settings_get_bool("features.devctl.enabled", false))
    create_log<Disklog>(DISKLOG_SLOT_DEVICE_CONTROL, "devctllog.dat", 0x10008);
  if (runtime_settings_get_bool("features.webctl.enabled", false))
    create_log<Disklog>(DISKLOG_SLOT_WEB_CONTROL, "webctllog.dat", 0x10009);
  if (runtime_settings_get_bool("features.web_protection.enabled", false))
    create_log<Disklog>(DISKLOG_SLOT_URLS, "urllog.dat", 0x1000A);
}

// Callback of glob_for_each, called once per matching file. A file whose details cannot be read is
// left alone.
void expire_one(void *cutoff_arg, const char *path) {
  const u64 cutoff = *static_cast<const u64 *>(cutoff_arg);
  u64 mtime = kNoModificationTime;
  i64 size = 0;
  if (qor_path_get_info(path, nullptr, &mtime, &size, nullptr) != 0) return;
  // Only strictly older files go: with a cutoff of 1000, a time of 999 is deleted and 1000 is
  // kept.
  if (mtime == kNoModificationTime || mtime >= cutoff) return;
  if (qor_file_delete(path, nullptr) != 0) {
    const EventLogArg file("File", path);
    const EventLogArgQorError reason("Reason", qor_lasterr_code());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kDeleteFailedEvent, &file, &reason);
  }
}

}  // namespace

// The sink is set last, so that no write arrives through it before the table is complete.
void ce_disklogs_attach() {
  ce_observer_attach(&ce_disklogs, "daemon.settings.disklogs");
  build_table();
  pass_log_sink = disklog_write;
}

// Undoes the attach in reverse order. The sink and the table globals are cleared before the logs
// are deleted, so a lookup made during the deletion finds no log instead of one half destroyed.
void ce_disklogs_release() {
  pass_log_sink = nullptr;
  Disklog **table = disklog_table;
  const u32 length = disklog_table_length;
  disklog_table = nullptr;
  disklog_table_length = 0;
  if (table) {
    for (u32 slot = 0; slot < length; slot++) delete table[slot];
    delete[] table;
  }
  ce_observer_release(&ce_disklogs);
}

// The result belongs to the install directories and must not be freed. It is an empty string,
// never null, when the directory is unknown, so callers can format it with %s.
const char *disklog_data_dir() {
  install_dirs *dirs = install_dirs_get(1, nullptr);
  return dirs && dirs->slot[INSTALL_DIR_EBASE] ? dirs->slot[INSTALL_DIR_EBASE] : "";
}

// A body for a slot without a log is dropped silently.
void disklog_write(unsigned slot, const void *body, unsigned length) {
  if (Disklog *log = slot_log(slot)) log->Append(body, length);
}

Disklog *disklog_table_get(int slot) { return slot_log(static_cast<unsigned>(slot)); }

buffer *disklog_table_get_texts(int slot) {
  Disklog *log = slot_log(static_cast<unsigned>(slot));
  if (!log) return nullptr;
  char *text = log->HeaderText();
  if (!text) return nullptr;
  // One byte more than the text, because the terminating zero is appended too. The text itself is
  // freed here once copied.
  buffer *out = BufferNew(strlen(text) + 1);
  if (!out || !BufferAppendStringZ(out, text)) qor_out_of_memory();
  free(text);
  return out;
}

void disklog_table_set_path(int slot, const char *path) {
  if (Disklog *log = slot_log(static_cast<unsigned>(slot))) log->SetPath(path);
}

void disklog_table_clear_plain_path(int slot) { disklog_table_set_path(slot, nullptr); }

int disklog_table_delete_records(int slot, unsigned count, const u32 *numbers) {
  Disklog *log = slot_log(static_cast<unsigned>(slot));
  return log ? log->DeleteRecords(count, numbers) : kNoStore;
}

int disklog_table_clear(int slot) {
  Disklog *log = slot_log(static_cast<unsigned>(slot));
  return log ? log->Clear() : kNoStore;
}

u32 disklogs_max_last() {
  const DisklogsSnapshot settings;
  return settings.U32("max_last");
}

buffer *disklog_table_get_records(int slot) {
  Disklog *log = slot_log(static_cast<unsigned>(slot));
  // The limit is read only when the slot has a log, so a bad max_last cannot end the process over
  // an empty slot.
  return log ? log->ReadLast(disklogs_max_last()) : nullptr;
}

// Runs for cutoff 0 as well, since percent may still ask for work. Looping over the full slot
// count is fine without a table, because slot_log then answers null.
void disklog_table_retain(u64 cutoff, u32 percent) {
  for (u32 slot = 0; slot < DISKLOG_TABLE_SLOTS; slot++) {
    if (Disklog *log = slot_log(slot)) log->Maintain(cutoff, percent);
  }
}

void disklogs_maintain() { disklogs_maintain_at(qor_time_now_filetime()); }

void disklogs_maintain_at(u64 now) {
  // One snapshot serves all four keys, so a settings change during the run cannot mix old and new
  // values.
  const DisklogsSnapshot settings;
  // Each number is read only when its switch is on; a missing or negative one therefore ends the
  // process only if it would be used.
  const u32 lifetime = settings.Bool("lifetime_enabled") ? settings.U32("lifetime") : 0;
  const u32 percent = settings.Bool("optimize_enabled") ? settings.U32("optimize_percent") : 0;
  // A limit reaching back before the tick scale's origin deletes nothing.
  u64 cutoff = 0;
  // Comparing by division first keeps the product from exceeding now and the subtraction from
  // wrapping. With now at 100 days, a lifetime of 30 gives a cutoff at day 70, while a lifetime of
  // 101 leaves it at 0.
  if (lifetime != 0 && lifetime <= now / kDisklogDayTicks) cutoff = now - lifetime * kDisklogDayTicks;
  scanlog_files_expire(cutoff);
  disklog_table_retain(cutoff, percent);
}

void scanlog_files_expire(u64 cutoff) {
  // Cutoff 0 means no age limit, so the directory is not even listed.
  if (cutoff == 0) return;
  glob_for_each(expire_one, &cutoff, "%s/%s", disklog_data_dir(), "ndl*.dat");
}

// Calls fn for each match of the formatted pattern. The path passed to fn lives in a local buffer,
// so fn must copy it to keep it. Wildcards belong in the last component only, because the part
// before the last slash is reused literally as the directory.
void glob_for_each(void (*fn)(void *user, const char *path), void *user, const char *format, ...) {
  char pattern[kGlobPatternMax];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(pattern, sizeof pattern, format, ap);
  va_end(ap);
  // vsnprintf returns the length it needed, so 1024 or more means the pattern was cut. A cut
  // pattern could match other files, so nothing is visited.
  if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) return;
  std::string dir(pattern);
  const size_t slash = dir.rfind('/');
  // The listing's names are joined to this directory again: "/a/ndl*.dat" gives "/a", and a
  // pattern without a slash gives ".".
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  qor_glob *listing = qor_glob_open(pattern);
  if (!listing) return;
  char *name = nullptr;
  while (qor_glob_read(listing, &name, nullptr) == 0) {
    char path[kGlobPatternMax];
    // A path that does not fit is skipped, never passed on shortened, since a callback that
    // deletes could then hit a different file.
    if (snprintf(path, sizeof path, "%s/%s", dir.c_str(), name) >= static_cast<int>(sizeof path))
      continue;
    fn(user, path);
  }
  qor_glob_close(listing);
}
