// The status record: its fields under one read-write lock, the status file
// with its version-1 conversion and the boot check, and the detection-data
// age class.
#include "daemon/stats/status_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "daemon/logs/scanlog_summary.h"
#include "daemon/stats/collector_events.h"
#include "daemon/stats/reports.h"
#include "daemon/update/update_settings.h"
#include "platform/event_log.h"
#include "platform/install_paths.h"
#include "platform/lasterr.h"
#include "platform/proc_utils.h"
#include "platform/qor_sync.h"
#include "platform/qor_time.h"
#include "platform/str.h"

namespace {

constexpr u32 kVersion = 2;
constexpr u32 kOldVersion = 1;
constexpr size_t kRecordSize = sizeof(status_record);
// Version 1 lacks the inserted word, so it is 4 bytes shorter than the 5800 of version 2. The
// short form also lacks the last word, devctl_configured.
constexpr size_t kOldSize = 5796;
constexpr size_t kOldShortSize = 5792;
// Version 2 inserted one word here; everything above lies 4 bytes higher.
constexpr size_t kInsertedWordAt = 5128;
// Well above each accepted file size, so an overlong file shows up as a wrong length instead of
// being cut to a valid one.
constexpr size_t kReadLimit = 131072;
// Both directions of the file's byte scramble; it is format, not protection.
constexpr u8 kScramble = 0x5A;
constexpr u32 kOpenFailedEvent = 0x15100059;
constexpr u32 kWriteFailedEvent = 0x1510005E;
constexpr u32 kRestartPendingFlag = 0x200;
// The update account and the reserved area after it, cleared together.
constexpr size_t kCredentialsAt = 20;
// The span runs from offset 20 to 3696: 64 bytes of account texts and the first 3612 bytes of
// reserved1. The last 80 bytes before rtp_state are kept.
constexpr size_t kCredentialsSpan = 3676;

// One record serves the whole process. Setters change it under WriteHold and set dirty, and
// status_save later writes a scrambled copy to the file.
status_record record;
// Null until status_init_at has run, so it doubles as the ready flag: functions that take the lock
// test it first and otherwise return a default.
qor_rwlock *record_lock = nullptr;
// Atomic because status_save and status_is_dirty read it without the lock.
std::atomic<int> dirty{0};
std::string status_path;

// Holds the lock until the end of the scope, early returns included. The lock must exist before
// one of these is made.
class ReadHold {
 public:
  ReadHold() { qor_rwlock_rdlock(record_lock); }
  ~ReadHold() { qor_rwlock_unlock(record_lock); }
};

class WriteHold {
 public:
  WriteHold() { qor_rwlock_wrlock(record_lock); }
  ~WriteHold() { qor_rwlock_unlock(record_lock); }
};

bool clock_seconds(clockid_t id, i64 *seconds) {
  timespec now{};
  if (clock_gettime(id, &now) != 0) return false;
  *seconds = now.tv_sec;
  return true;
}
bool system_monotonic(i64 *seconds) { return clock_seconds(CLOCK_MONOTONIC, seconds); }
bool system_wall(i64 *seconds) { return clock_seconds(CLOCK_REALTIME, seconds); }
constexpr StatusBootClocks kSystemClocks{system_monotonic, system_wall};

// Zero is a meaningful start: no update yet, empty texts, no restart pending and an undetermined
// age class.
void fresh_record() {
  memset(&record, 0, sizeof record);
  record.version = kVersion;
}

// Text fields take the bounded copy, which always terminates.
void copy_text(char *dst, size_t width, const u8 *src) {
  // The source may lack a terminator, so it is cut at width in a local buffer before StrCopy reads
  // it as a string. Width must not exceed 256, the size of the widest text fields.
  char text[256];
  memcpy(text, src, width);
  text[width - 1] = '\0';
  StrCopy(dst, width, text);
}

void convert_version1(const u8 *old) {
  // Takes a version 2 offset and finds the same field in the version 1 bytes. rtp_state at 3776
  // lies below the inserted word and stays put, while first_status_reported at 5280 is read from
  // 5276.
  auto at = [old](size_t v2_offset) {
    return old + (v2_offset >= kInsertedWordAt + 4 ? v2_offset - 4 : v2_offset);
  };
  auto number = [&at](size_t v2_offset) {
    u32 v;
    memcpy(&v, at(v2_offset), sizeof v);
    return v;
  };
  // Starting from zeros is what leaves the inserted word 0, since neither reserved2 copy below
  // writes it.
  fresh_record();
  memcpy(&record.last_update_time, at(offsetof(status_record, last_update_time)), 8);
  record.failed_update_count = number(offsetof(status_record, failed_update_count));
  record.vdb_age_state = number(offsetof(status_record, vdb_age_state));
  copy_text(record.update_user, sizeof record.update_user,
            at(offsetof(status_record, update_user)));
  copy_text(record.update_password, sizeof record.update_password,
            at(offsetof(status_record, update_password)));
  memcpy(record.reserved1, at(offsetof(status_record, reserved1)), sizeof record.reserved1);
  record.rtp_state = number(offsetof(status_record, rtp_state));
  record.restart_pending = number(offsetof(status_record, restart_pending));
  record.boot_time = number(offsetof(status_record, boot_time));
  copy_text(record.update_server, sizeof record.update_server,
            at(offsetof(status_record, update_server)));
  // The reserved area around the inserted word: below it as it is, above it
  // shifted, the word itself stays 0.
  const size_t reserved_at = offsetof(status_record, reserved2);
  u8 *reserved = record.reserved2;
  // reserved2 starts at 4044, so this copies 5128 - 4044 = 1084 bytes.
  memcpy(reserved, old + reserved_at, kInsertedWordAt - reserved_at);
  const size_t above = kInsertedWordAt + 4;
  // Resumes 4 bytes further on, at 1088, and copies 5280 - 5132 = 148 bytes. 1088 + 148 is 1236,
  // exactly the size of reserved2.
  memcpy(reserved + (above - reserved_at), old + kInsertedWordAt,
         offsetof(status_record, first_status_reported) - above);
  record.first_status_reported = number(offsetof(status_record, first_status_reported));
  copy_text(record.last_quick_scan_log, sizeof record.last_quick_scan_log,
            at(offsetof(status_record, last_quick_scan_log)));
  copy_text(record.last_full_scan_log, sizeof record.last_full_scan_log,
            at(offsetof(status_record, last_full_scan_log)));
  // In a 5792-byte file this word lies just past the end. It then comes from the zeroed,
  // unscrambled rest of the read buffer and gives 0.
  record.devctl_configured = number(offsetof(status_record, devctl_configured));
  record.version = kVersion;
}

// Every reader takes the texts as NUL-terminated within their width.
void terminate_texts() {
  record.update_user[sizeof record.update_user - 1] = '\0';
  record.update_password[sizeof record.update_password - 1] = '\0';
  record.update_server[sizeof record.update_server - 1] = '\0';
  record.last_quick_scan_log[sizeof record.last_quick_scan_log - 1] = '\0';
  record.last_full_scan_log[sizeof record.last_full_scan_log - 1] = '\0';
}

// Fills the record only from a file whose version and exact length agree. A missing, unreadable or
// mismatched file leaves the fresh record as it was, without an error to the caller.
void read_file() {
  const int fd = open(status_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Zeroed memory gives an empty file version 0, which matches neither accepted version, and
  // supplies the missing last word of a short version 1 file.
  u8 *data = static_cast<u8 *>(calloc(1, kReadLimit));
  if (!data) abort();
  size_t got = 0;
  // A read may return less than asked for, so the loop goes on until end of file or a full buffer.
  while (got < kReadLimit) {
    const ssize_t n = read(fd, data + got, kReadLimit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Forgetting the bytes read so far keeps a half-read file from being taken for a complete
      // one.
      if (n < 0) got = 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  // XOR with the same byte undoes itself, so this is the same step status_save applies before
  // writing. Only the bytes read are touched; the rest stays zero.
  for (size_t i = 0; i < got; ++i) data[i] ^= kScramble;
  u32 version = 0;
  memcpy(&version, data, sizeof version);
  if (version == kOldVersion && (got == kOldSize || got == kOldShortSize)) {
    convert_version1(data);
  } else if (version == kVersion && got == kRecordSize) {
    memcpy(&record, data, kRecordSize);
    // The file's bytes were taken as they are, while later code such as the strcmp in
    // status_set_update_credentials needs terminated texts.
    terminate_texts();
  }
  free(data);
}

// A restart clears the pending mark. The boot moment is wall time minus monotonic time: with wall
// 1000000 and monotonic 400 it is 999600. A stored 999598 is within 5 seconds and counts as the
// same boot, while a stored 990000, or the 0 of a fresh record, counts as a new one.
void boot_check(const StatusBootClocks &clocks) {
  i64 monotonic = 0;
  i64 wall = 0;
  if (clocks.monotonic(&monotonic) && clocks.wall(&wall) &&
      (wall - monotonic) - static_cast<i64>(record.boot_time) > 5) {
    record.boot_time = static_cast<u32>(wall - monotonic);
    record.restart_pending = 0;
    dirty = 1;
    scom_pending_restart_event(0);
    return;
  }
  // Reached for the same boot and also when a clock fails. The stored mark is then kept and
  // reported.
  scom_pending_restart_event(static_cast<int>(record.restart_pending));
}

// Writes bytes as the whole new status file, mode 0600, through a temporary
// file in the same directory: 0, or the failed step's event with the last
// error set.
u32 replace_file(const u8 *bytes, size_t length) {
  // The temporary file shares the directory so that rename stays within one file system and swaps
  // the file in one step. A reader sees the old file or the new one, not a partial one.
  std::string temp = status_path + ".XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    return kOpenFailedEvent;
  }
  size_t done = 0;
  int rc = fchmod(fd, 0600);
  while (rc == 0 && done < length) {
    const ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 would otherwise repeat forever, so it counts as a failure. The EIO
    // below covers the case where errno is 0.
    if (n <= 0) rc = -1;
    else done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (rc == 0) rc = fsync(fd);
  if (rc != 0) qor_lasterr_set(QOR_KIND_ERRNO, errno ? errno : EIO);
  // The descriptor is closed in any case, but a close error is recorded only when no earlier step
  // failed, so the first cause stays in the last error.
  if (close(fd) != 0 && rc == 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    rc = -1;
  }
  if (rc == 0 && rename(temp.c_str(), status_path.c_str()) != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    rc = -1;
  }
  if (rc != 0) {
    unlink(temp.c_str());
    return kWriteFailedEvent;
  }
  const size_t slash = status_path.rfind('/');
  // Keeping the slash makes "/status.dat" give "/" rather than an empty name. A path without a
  // slash gives the current directory.
  const std::string dir = slash == std::string::npos ? "." : status_path.substr(0, slash + 1);
  // Syncing the directory makes the rename itself durable. The new file is already in place by
  // now, so a failure here is not reported.
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return 0;
}

// field points into the record, and its contents are touched only once the lock is held. A null
// text is stored as an empty one, and the record becomes dirty even when the text is the same.
void set_text(char *field, size_t width, const char *text) {
  if (!record_lock) return;
  WriteHold hold;
  StrCopy(field, width, text ? text : "");
  dirty = 1;
}

const char *get_scan_log(char *field, char *buf, int size) {
  static char empty[1] = "";
  if (!record_lock) return empty;
  // A getter, yet it needs the write lock because it may empty the field.
  WriteHold hold;
  if (buf && size) {
    buf[0] = '\0';
    struct stat st;
    // An empty field is not looked up. A path whose file cannot be found is dropped here, so the
    // caller gets an empty text instead of a dead path.
    if (field[0] && stat(field, &st) != 0) field[0] = '\0';
    StrCopy(buf, static_cast<size_t>(size), field);
  }
  return buf;
}

}  // namespace

// Resets, then loads, without holding the lock, so no other thread may use the record meanwhile. A
// second call keeps the existing lock and starts over with the new path; unsaved changes are lost.
void status_init_at(const char *path, int check_boot, const StatusBootClocks *clocks) {
  fresh_record();
  dirty = 0;
  status_path = path;
  if (!record_lock) {
    record_lock = qor_rwlock_create();
    if (!record_lock) abort();
  }
  read_file();
  // The check compares against the stored boot time, so it has to follow the load.
  if (check_boot) boot_check(clocks ? *clocks : kSystemClocks);
}

void status_init(int check_boot) {
  const char *dir = ug_install_dirs ? ug_install_dirs->slot[INSTALL_DIR_EBASE] : nullptr;
  char *path = strconcat_or_abort(dir ? dir : "", "/status.dat");
  status_init_at(path, check_boot, nullptr);
  free(path);
}

// Does nothing unless something changed. The record is copied under the lock and written after its
// release, so slow disk work does not hold up readers and setters.
void status_save() {
  if (!dirty || !record_lock) return;
  u8 bytes[kRecordSize];
  {
    // Copying and clearing dirty under one write hold means no setter can fall between them. A
    // change made afterwards sets dirty again and goes out with the next save.
    WriteHold hold;
    memcpy(bytes, &record, kRecordSize);
    dirty = 0;
  }
  // Scrambles the copy, not the live record.
  for (u8 &b : bytes) b ^= kScramble;
  if (const u32 failure = replace_file(bytes, sizeof bytes)) {
    // The record stays dirty, so the next save tries again.
    dirty = 1;
    EventLogArg file("File", status_path.c_str());
    // The reason is the last error that replace_file set at the step that failed.
    EventLogArgQorError reason("Reason", qor_lasterr_code());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, failure, &file, &reason);
  }
  memset(bytes, 0, sizeof bytes);
}

status_record status_snapshot() {
  if (!record_lock) return record;
  ReadHold hold;
  return record;
}

bool status_is_dirty() { return dirty != 0; }

void status_count_update_attempt() {
  if (!record_lock) return;
  WriteHold hold;
  // Each attempt counts as failed until status_set_update_done resets the number, so a successful
  // update ends at 0.
  ++record.failed_update_count;
  dirty = 1;
}

void status_set_update_done(int force) {
  if (!record_lock) return;
  WriteHold hold;
  // Without force a time already stored is kept, and only a record that was never updated gets the
  // current one.
  if (force || record.last_update_time == 0) record.last_update_time = static_cast<u64>(qor_time());
  record.failed_update_count = 0;
  dirty = 1;
}

void callback_engine_download_server(const char *name) {
  set_text(record.update_server, sizeof record.update_server, name);
}

void status_set_restart_pending(unsigned flags) {
  // Only the 0x200 bit matters: flags of 0x201 mark a restart, 0x100 changes nothing.
  if (!record_lock || !(flags & kRestartPendingFlag)) return;
  WriteHold hold;
  record.restart_pending = 1;
  dirty = 1;
  // Reported while the lock is still held, so reports go out in the order of the changes.
  scom_pending_restart_event(1);
}

void status_set_rtp_state(int state) {
  // Setting the state it already has must not ask for a restart, so it leaves before the mark is
  // set.
  if (static_cast<u32>(state) == record.rtp_state || !record_lock) return;
  WriteHold hold;
  record.rtp_state = static_cast<u32>(state);
  record.restart_pending = 1;
  dirty = 1;
  scom_pending_restart_event(1);
}

void status_set_last_quick_scan_log(const char *path) {
  set_text(record.last_quick_scan_log, sizeof record.last_quick_scan_log, path);
}

void status_set_last_full_scan_log(const char *path) {
  set_text(record.last_full_scan_log, sizeof record.last_full_scan_log, path);
}

void status_set_devctl_flag(int flag) {
  if (!record_lock) return;
  WriteHold hold;
  // The low byte alone is kept: 0x101 is stored as 1 and 0x100 as 0.
  const u32 value = static_cast<u32>(flag) & 0xFF;
  if (record.devctl_configured == value) return;
  record.devctl_configured = value;
  dirty = 1;
}

int status_set_update_credentials(const char *user, const char *password) {
  if (!record_lock) return 0;
  user = user ? user : "";
  password = password ? password : "";
  {
    WriteHold hold;
    // An unchanged pair returns 0 without a save or a settings reload. Leaving the block releases
    // the lock.
    if (strcmp(user, record.update_user) == 0 && strcmp(password, record.update_password) == 0)
      return 0;
    // Clears what a longer old name or password would leave behind a shorter new one, along with
    // most of the reserved area that follows them.
    memset(reinterpret_cast<u8 *>(&record) + kCredentialsAt, 0, kCredentialsSpan);
    StrCopy(record.update_user, sizeof record.update_user, user);
    StrCopy(record.update_password, sizeof record.update_password, password);
    dirty = 1;
  }
  // Runs after the block has released the lock, so a reload that reads the account through
  // status_get_update_credentials can take it.
  if (ce_update_settings) ce_update_settings->Reload();
  return 1;
}

u64 status_get_last_update() { return record.last_update_time; }

void status_get_update_credentials(char *user, int user_size, char *password, int password_size) {
  if (!record_lock) return;
  ReadHold hold;
  // The two outputs are independent: a null buffer or a size of 0 or less skips that one.
  if (user && user_size > 0) StrCopy(user, static_cast<size_t>(user_size), record.update_user);
  if (password && password_size > 0)
    StrCopy(password, static_cast<size_t>(password_size), record.update_password);
}

const char *status_get_last_quick_scan_log(char *buf, int size) {
  return get_scan_log(record.last_quick_scan_log, buf, size);
}

const char *status_get_last_full_scan_log(char *buf, int size) {
  return get_scan_log(record.last_full_scan_log, buf, size);
}

// The buffer is as wide as the record's path fields, so no path is cut. No path, a log file that
// is gone and a log that yields no summary all end in 0.
u64 status_scan_log_time(StatusScanLogGetter getter) {
  char path[256];
  path[0] = '\0';
  const char *got = getter(path, sizeof path);
  if (!got || !*got) return 0;
  scanlog_info *info = scanlog_info_from_file("", got);
  if (!info) return 0;
  const u64 time = static_cast<u64>(scanlog_info_time(info));
  scanlog_info_free(info);
  return time;
}

u32 status_get_vdb_age_state() {
  if (!record_lock) return 0;
  ReadHold hold;
  return record.vdb_age_state;
}

// Decides in order: no policy gives 0, an automatic policy leaves it to the verdict, and otherwise
// the day limit decides.
u32 status_vdb_age_state_for(i64 age, u32 failed_updates, const VdbAgePolicy *policy,
                             VdbAgeVerdict verdict) {
  if (!policy) return 0;
  if (policy->max_vdb_age_auto) {
    u32 state = 0;
    // A missing verdict function, or one that returns false, gives 0, whatever it wrote to state.
    return verdict && verdict(age, failed_updates, &state) ? state : 0;
  }
  // A negative age means the last update lies in the future, for example after the clock was set
  // back. It counts as current.
  if (age < 0) return 1;
  // In 64 bits: the limit of any 32-bit day count is exact.
  const i64 limit = i64{policy->max_vdb_age} * 86400;
  // The limit itself is already out of date: with 7 days it is 604800 seconds, so 604799 gives 1
  // and 604800 gives 3. A limit of 0 days makes each non-negative age give 3.
  return age >= limit ? 3 : 1;
}

bool status_update_vdb_age_state(const VdbAgePolicy *policy, VdbAgeVerdict verdict) {
  if (!record_lock) return false;
  WriteHold hold;
  // With no update yet the stored time is 0, so the age is the whole time since 1970 and exceeds
  // an ordinary day limit.
  const i64 age = qor_time() - static_cast<i64>(record.last_update_time);
  const u32 state = status_vdb_age_state_for(age, record.failed_update_count, policy, verdict);
  // An unchanged class does not dirty the record, so repeated refreshes cause no file writes.
  if (state == record.vdb_age_state) return false;
  record.vdb_age_state = state;
  dirty = 1;
  return true;
}

bool status_refresh_vdb_age_state() {
  CEUpdate *update = ce_update_settings ? ce_update_settings->Get() : nullptr;
  // Without settings the null policy stores class 0, replacing an older class.
  if (!update) return status_update_vdb_age_state(nullptr, nullptr);
  const VdbAgePolicy policy{static_cast<u32>(update->max_vdb_age_auto()),
                            static_cast<u32>(update->max_vdb_age())};
  // The engine host offers no age verdict: an age the engine is to judge
  // stays undetermined.
  const bool changed = status_update_vdb_age_state(&policy, nullptr);
  // Balances the Get above. The policy holds copies of both numbers, so the settings object is not
  // needed for the computation.
  update->Unref();
  return changed;
}

bool status_take_first_status() {
  if (!record_lock) return false;
  // Test and mark share one write hold, so of two clients arriving together just one gets true.
  // The mark is part of the saved record and so outlasts a daemon restart once saved.
  WriteHold hold;
  if (record.first_status_reported) return false;
  record.first_status_reported = 1;
  dirty = 1;
  return true;
}

bool status_ready() { return record_lock != nullptr; }

bool status_message_fields(StatusMessageFields *out) {
  if (!record_lock) return false;
  // One hold covers all fields, so the message cannot mix values from before and after a change.
  ReadHold hold;
  out->vdb_age_state = record.vdb_age_state;
  out->last_update_time = record.last_update_time;
  out->rtp_state = record.rtp_state;
  out->restart_pending = record.restart_pending;
  // A loaded file need not terminate its texts.
  StrCopyN(out->update_user, sizeof out->update_user, record.update_user,
           sizeof record.update_user);
  StrCopyN(out->update_server, sizeof out->update_server, record.update_server,
           sizeof record.update_server);
  return true;
}
