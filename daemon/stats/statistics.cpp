// The statistics state of the scanner process and its files.
//
// Two locks: the counter mutex guards every counter and name and is held
// only for memory work, so scans are never held up by file I/O; the save
// mutex serialises the savers, clearing and the status totals, which do
// the file I/O. A saver takes a copy of the current counters, writes the
// file with them added (a temporary file renamed over the old one), and
// only then takes the copied amounts off the current counters: a failed
// save loses nothing, and counts that arrive meanwhile stay for the next.
#include "daemon/stats/statistics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "daemon/stats/status_services.h"
#include "daemon/config/runtime_flags.h"
#include "engine/scan/engine_scan.h"
#include "platform/charset.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/state_file.h"
#include "platform/str.h"

namespace {

constexpr u32 kDamagedEvent = 0x15100014;
constexpr u32 kDeleteEvent = 0x15100056;
constexpr u32 kOpenEvent = 0x15100059;
constexpr u32 kWriteEvent = 0x1510005E;
// Both limits count characters without the terminator: a path of 127 characters is used, one of
// 128 gives an empty name and so no file.
constexpr size_t kTextPathMax = 127;
constexpr size_t kStatusPathMax = 255;

const char *const kScannerNames[STATS_SCANNERS] = {"ondemand", "onaccess", "mail", "mailpart",
                                                   "inet"};

// What a reader is shown is saved plus current. The status counters have no saved copy, so their
// totals need the status file read again.
struct ScannerStats {
  u64 saved[STATS_COUNTERS] = {};    // as last read from or written to the file
  u64 current[STATS_COUNTERS] = {};  // counted since
  u64 status[STATS_STATUS_COUNTERS] = {};  // scanners 0 and 1 only
  char last_name[STATS_LAST_NAME_SIZE] = {};
};

struct StatsFiles {
  std::string text[STATS_SCANNERS];  // empty: never written
  std::string status[2];
};

// Where both are held, save_mutex is taken first and counter_mutex second. Taking them the other
// way round anywhere could deadlock with a running save.
std::mutex counter_mutex;
std::mutex save_mutex;
ScannerStats scanners[STATS_SCANNERS];  // under counter_mutex
StatsFiles files;                       // under save_mutex

bool valid_scanner(int scanner) { return scanner >= 0 && scanner < STATS_SCANNERS; }

// The reason is the last error at the moment of this call, so a caller that wants it must report
// before another call can change it.
void report(u32 event_id, const std::string &path, bool with_reason) {
  EventLogArg file("File", path.c_str());
  EventLogArgQorError reason("Reason", qor_lasterr_code());
  if (with_reason)
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &reason, &file);
  else
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &file);
}

// The record's fields are signed; each is widened with its sign.
u64 widened(u32 field) { return static_cast<u64>(static_cast<i64>(static_cast<i32>(field))); }

// A record with counts 5, 2, 3 and av 201 adds 3 to status[2] and 5 to status[8]. Without a record
// the three amounts are 0.
void add_status(u64 status[], int av, const EngineScanResult *record) {
  const u64 objects = record ? widened(record->counts[0]) : 0;
  const u64 infected = record ? widened(record->counts[1]) : 0;
  const u64 cleaned = record ? widened(record->counts[2]) : 0;
  switch (av) {
    case 100: status[0] += 1; break;
    // One is counted only when there is no record; a record with zero objects adds zero.
    case 200: status[1] += record ? objects : 1; break;
    case 201: status[2] += cleaned; break;
    case 202: status[3] += cleaned; break;
    case 203: status[4] += 1; break;
    case 300: status[5] += infected; break;
    case 400: status[6] += 1; break;
    case 500: status[7] += 1; break;
    default: break;
  }
  if (av != 100 && av != 203) status[8] += objects;
}

bool all_zero(const u64 *values, int count) {
  for (int i = 0; i < count; ++i)
    if (values[i]) return false;
  return true;
}

enum class ReadResult { Read, Missing, Failed };

// Up to size bytes of path into data (*length: how many).
ReadResult read_file(const std::string &path, void *data, size_t size, size_t *length) {
  *length = 0;
  _qor_file_t_ *file = qor_file_open(path.c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  if (!file) {
    const unsigned error = qor_lasterr_code();
    // A missing file is kept apart from other failures because a first save may start from zeros,
    // while a text file that exists but cannot be read must stop the save, or its totals would be
    // overwritten.
    return error == QOR_E_NOT_FOUND || error == QOR_E_PATH_NOT_FOUND ? ReadResult::Missing
                                                                     : ReadResult::Failed;
  }
  ReadResult result = ReadResult::Read;
  // A read may return fewer bytes than asked for, so reading goes on until the buffer is full or
  // the file ends. Bytes beyond size are not looked at.
  while (*length < size) {
    const ssize_t n = qor_file_read(file, static_cast<char *>(data) + *length, size - *length);
    if (n == 0) break;
    if (n < 0) {
      if (qor_lasterr_code() == QOR_E_INTERRUPTED) continue;
      result = ReadResult::Failed;
      break;
    }
    *length += static_cast<size_t>(n);
  }
  qor_file_close(file);
  return result;
}

// The totals in a text file: false only when it could not be read; a
// damaged file is reported and reads as zeros.
bool read_text_totals(const std::string &path, u64 totals[STATS_COUNTERS], bool report_errors) {
  memset(totals, 0, STATS_COUNTERS * sizeof *totals);
  char text[STATS_TEXT_READ_LIMIT];
  size_t length = 0;
  switch (read_file(path, text, sizeof text, &length)) {
    case ReadResult::Missing: return true;
    case ReadResult::Failed:
      if (report_errors) report(kOpenEvent, path, true);
      return false;
    case ReadResult::Read: break;
  }
  // An empty file is not reported as damaged: the parser is skipped and the totals stay zero.
  if (length > 0 && !stats_text_parse(text, length, totals)) report(kDamagedEvent, path, false);
  return true;
}

// The counters of a status file: zeros when it is missing or short.
void read_status_file(const std::string &path, u64 values[STATS_STATUS_COUNTERS]) {
  memset(values, 0, STATS_STATUS_COUNTERS * sizeof *values);
  u8 bytes[STATS_STATUS_FILE_SIZE];
  size_t length = 0;
  if (read_file(path, bytes, sizeof bytes, &length) != ReadResult::Read ||
      length < sizeof bytes)
    return;
  for (int i = 0; i < STATS_STATUS_COUNTERS; ++i) {
    u64 v = 0;
    // The lowest byte is stored first, so the loop starts at the highest: the bytes 05 01 followed
    // by six zeros give 0x0105, which is 261.
    for (int b = 7; b >= 0; --b) v = v << 8 | bytes[i * 8 + b];
    values[i] = v;
  }
}

std::string file_path(const char *dir, const char *format, int scanner, size_t max) {
  char path[512];
  // snprintf returns the length the whole path needs, even when it was cut to the buffer. Both
  // limits are below 512, so the test against max catches cut paths too.
  const int n = snprintf(path, sizeof path, format, dir, kScannerNames[scanner]);
  // A name that does not fit is not cut to another file's name.
  return n < 0 || static_cast<size_t>(n) > max ? std::string() : std::string(path);
}

}  // namespace

// One lock covers the whole update, so a saver never copies half a scan. With av 300, as 100,
// action 2 and a record of 5, 2, 3, the current counters 0, 2 and 7 grow by 5, 2 and 1.
void stats_count_result(int scanner, int av, int as, int action,
                        const EngineScanResult *record) {
  if (!valid_scanner(scanner)) return;
  std::lock_guard<std::mutex> hold(counter_mutex);
  ScannerStats &s = scanners[scanner];
  if (scanner <= 1) add_status(s.status, av, record);
  u64 *c = s.current;
  // With av 100 or 203 and as 100, nothing but the action below is counted, even if a record was
  // passed.
  if (!((av == 100 || av == 203) && as == 100)) {
    if (record)
      c[0] += widened(record->counts[0]);
    else if (as != 100)
      c[0] += 1;
    if (as == 500 || av == 400) c[1] += 1;
    if ((av == 201 || av == 202) && record) c[3] += widened(record->counts[2]);
    if (av == 300 && record) c[2] += widened(record->counts[1]);
    if (as == 300) c[4] += 1;
  }
  // Actions 0 to 3 use slots 5 to 8; other values, such as -1, count no action.
  if (action >= 0 && action <= 3) c[5 + action] += 1;
}

void stats_count_event(int scanner, int spam_class) {
  if (!valid_scanner(scanner) || spam_class < 0 || spam_class > 3) return;
  std::lock_guard<std::mutex> hold(counter_mutex);
  // Classes 0 to 3 use slots 9 to 12, right after the action slots; the range check above keeps
  // the index inside the array.
  scanners[scanner].current[9 + spam_class] += 1;
}

void stats_set_last_file(int scanner, const char *name) {
  if (!valid_scanner(scanner) || !name) return;
  // Shown as text that still names exactly that file.
  char *shown = NameToText(name);
  // The conversion is done before locking, so counting threads wait only for the copy. If it gave
  // nothing, the name is stored as it came.
  std::lock_guard<std::mutex> hold(counter_mutex);
  StrCopy(scanners[scanner].last_name, sizeof scanners[scanner].last_name, shown ? shown : name);
  free(shown);
}

// The save mutex is held throughout, so no save can run with half of the paths changed. Counts
// that arrive while the files are read are dropped by the reset at the end.
void stats_setup(const char *dir, bool mail_scanners) {
  std::lock_guard<std::mutex> saving(save_mutex);
  u64 totals[STATS_SCANNERS][STATS_COUNTERS] = {};
  for (int i = 0; i < STATS_SCANNERS; ++i) {
    files.text[i] = i <= 1 || mail_scanners ? file_path(dir, "%s/stats.%s", i, kTextPathMax)
                                            : std::string();
    // A file that cannot be read shows as zeros here, but its totals are not lost by that:
    // stats_file_save reads the file again before it writes.
    if (!files.text[i].empty()) read_text_totals(files.text[i], totals[i], true);
  }
  for (int i = 0; i < 2; ++i) files.status[i] = file_path(dir, "%s/stats.%s.status", i, kStatusPathMax);
  std::lock_guard<std::mutex> hold(counter_mutex);
  for (int i = 0; i < STATS_SCANNERS; ++i) {
    scanners[i] = ScannerStats();
    memcpy(scanners[i].saved, totals[i], sizeof totals[i]);
  }
}

void stats_init_paths(const char *log_dir) {
  stats_setup(log_dir, runtime_settings_get_bool("features.web_protection.enabled", false) ||
                           runtime_settings_get_bool("features.email_protection.enabled", false));
}

int stats_file_save(int scanner, bool report_errors) {
  if (!valid_scanner(scanner)) return 0;
  std::lock_guard<std::mutex> saving(save_mutex);
  const std::string &path = files.text[scanner];
  u64 taken[STATS_COUNTERS];
  {
    std::lock_guard<std::mutex> hold(counter_mutex);
    memcpy(taken, scanners[scanner].current, sizeof taken);
  }
  // With nothing counted the file is neither read nor written, so no file of zeros appears and a
  // damaged one stays as it is.
  if (path.empty() || all_zero(taken, STATS_COUNTERS)) return 0;
  u64 totals[STATS_COUNTERS];
  // The sum starts from the file and not from the saved array, so a file changed or removed since
  // the last save is taken as it is now.
  if (!read_text_totals(path, totals, report_errors)) return 1;
  for (int i = 0; i < STATS_COUNTERS; ++i) totals[i] += taken[i];
  char text[STATS_TEXT_SIZE];
  const size_t length = stats_text_format(totals, text);
  if (StateFileReplace(path.c_str(), text, length) != 0) {
    if (report_errors) report(kWriteEvent, path, true);
    return 1;
  }
  // Both arrays change under one lock; a reader between the two steps would see the amounts just
  // saved twice.
  std::lock_guard<std::mutex> hold(counter_mutex);
  ScannerStats &s = scanners[scanner];
  memcpy(s.saved, totals, sizeof totals);
  // Subtracting, not zeroing, keeps late counts: with 10 taken and 3 more counted during the
  // write, 13 - 10 leaves 3.
  for (int i = 0; i < STATS_COUNTERS; ++i) s.current[i] -= taken[i];
  return 0;
}

// Unlike the text save, this has no check for zero counts, so the file is written even when
// nothing was counted.
int stats_status_save(int scanner) {
  if (scanner != 0 && scanner != 1) return 0;
  std::lock_guard<std::mutex> saving(save_mutex);
  const std::string &path = files.status[scanner];
  if (path.empty()) return 0;
  u64 taken[STATS_STATUS_COUNTERS];
  {
    std::lock_guard<std::mutex> hold(counter_mutex);
    memcpy(taken, scanners[scanner].status, sizeof taken);
  }
  u64 values[STATS_STATUS_COUNTERS];
  read_status_file(path, values);
  u8 bytes[STATS_STATUS_FILE_SIZE];
  for (int i = 0; i < STATS_STATUS_COUNTERS; ++i) {
    const u64 v = values[i] + taken[i];
    for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<u8>(v >> (8 * b));
  }
  if (StateFileReplace(path.c_str(), bytes, sizeof bytes) != 0) {
    report(kOpenEvent, path, true);
    return 1;
  }
  std::lock_guard<std::mutex> hold(counter_mutex);
  for (int i = 0; i < STATS_STATUS_COUNTERS; ++i) scanners[scanner].status[i] -= taken[i];
  return 0;
}

// Each save locks for itself, and the mutexes are not recursive, so the caller must hold neither.
// One failed save does not stop the others.
void statistics_saveclr() {
  stats_status_save(0);
  stats_status_save(1);
  for (int i = 0; i < STATS_SCANNERS; ++i) stats_file_save(i, true);
}

void stats_collect(int scanner, bool clear, u64 counters[STATS_COUNTERS], char *name,
                   size_t name_size) {
  memset(counters, 0, STATS_COUNTERS * sizeof *counters);
  if (name_size) name[0] = '\0';
  if (!valid_scanner(scanner)) return;
  std::unique_lock<std::mutex> saving(save_mutex, std::defer_lock);
  // Only clearing waits for a running save. Otherwise that save could write the old totals back
  // and take its copied amounts off zeroed counters, which would wrap to huge values.
  if (clear) saving.lock();
  {
    std::lock_guard<std::mutex> hold(counter_mutex);
    ScannerStats &s = scanners[scanner];
    if (clear) {
      memset(s.saved, 0, sizeof s.saved);
      memset(s.current, 0, sizeof s.current);
    } else {
      for (int i = 0; i < STATS_COUNTERS; ++i) counters[i] = s.saved[i] + s.current[i];
    }
    if (name_size) StrCopy(name, name_size, s.last_name);
  }
  if (!clear) return;
  const std::string &path = files.text[scanner];
  // The save mutex is still held here, so no save can recreate the file between the zeroing and
  // the delete. A file that does not exist is no error.
  if (!path.empty() && qor_file_delete(path.c_str(), nullptr) != 0 &&
      qor_lasterr_code() != QOR_E_NOT_FOUND)
    report(kDeleteEvent, path, true);
}

void stats_status_totals(int scanner, u64 *infected, u64 *cleaned, u64 *deleted) {
  if (scanner != 0 && scanner != 1) return;
  // This keeps a save from moving counts between the two reads. With 10 in the file and 4 in
  // memory, a save in between would leave 0 in memory, and the result would be 10 instead of 14.
  std::lock_guard<std::mutex> saving(save_mutex);
  u64 values[STATS_STATUS_COUNTERS] = {};
  if (!files.status[scanner].empty()) read_status_file(files.status[scanner], values);
  std::lock_guard<std::mutex> hold(counter_mutex);
  const u64 *current = scanners[scanner].status;
  if (infected) *infected = values[5] + current[5];
  if (cleaned) *cleaned = values[2] + current[2];
  if (deleted) *deleted = values[3] + current[3];
}
