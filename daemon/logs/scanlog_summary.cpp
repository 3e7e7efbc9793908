// Scan-log summaries read from a scan log's first records, the access rule
// over them, their renderings and the end-of-scan message.
#include "daemon/logs/scanlog_summary.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "daemon/core/daemon_con.h"
#include "daemon/logs/disklog.h"
#include "daemon/logs/disklog_reader.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/logs/engine_records.h"
#include "daemon/logs/iso_date.h"
#include "platform/charset.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/proc_utils.h"
#include "platform/qor_time.h"
#include "transport/xml/xml_access.h"

namespace {

// Reads the first two records of a scan log into a scanlog_info and renders it as a list entry, a
// text line, a binary block or the end-of-scan message. The first record's body is kept undecoded:
// the text and binary renderings decode it anew through the engine that disklog_engine() gives,
// while the access check parses the same bytes as XML. The second record serves just for the
// version, and a log without one has no summary. scanlog_info_read needs a store still at its
// first record, so one from disklog_open_last, which may have skipped records, does not fit.
constexpr u32 kScanLogId = 3;
constexpr u32 kScanLogType = 1;
constexpr u32 kStartVariant = 1;
constexpr u32 kDetectionsVariant = 3;
constexpr u32 kSummaryValues = 5;
constexpr u32 kReadFailedEvent = 0x1510005A;
constexpr u32 kOpenFailedEvent = 0x15100059;
constexpr size_t kVersionTextSize = 256;
constexpr size_t kUserNameSize = 64;
constexpr size_t kValueTextSize = 4096;

// An empty range is passed by, so that whatever BufferAppend answers for it is not taken for lack
// of memory.
void append_or_die(buffer *out, const void *data, size_t n) {
  if (n && !BufferAppend(out, data, n)) qor_out_of_memory();
}

void append_text_z(buffer *out, const char *text) { append_or_die(out, text, strlen(text) + 1); }

char *copy_or_die(const char *text) {
  char *copy = strdup(text);
  if (!copy) qor_out_of_memory();
  return copy;
}

// Utf16ToStr gets no length for its input, so the units are copied into its own unit type and
// closed with a zero.
std::string value_text(const std::u16string &value) {
  std::vector<u16> units(value.begin(), value.end());
  units.push_back(0);
  char text[kValueTextSize];
  Utf16ToStr(units.data(), text, sizeof text);
  return text;
}

// To be called right after the failed open: the reason is the last error, which a call in between
// could replace.
void warn_open_failed(const char *path) {
  const EventLogArg file("File", path);
  const EventLogArgQorError reason("Reason", qor_lasterr_code());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kOpenFailedEvent, &file, &reason);
}

// The decoded start record when it holds exactly one entry of at least
// five values (delete it), else none.
log_value_table *summary_values(const scanlog_info *info) {
  log_value_table *table = engine_log_decode(disklog_engine(), kScanLogId, DISKLOG_KIND_SCAN_START,
                                             kStartVariant, info->start_body, info->start_length);
  // The renderings index five values of entry 0 without further checks and rely on this test. A
  // sixth value is accepted and left out; four values give no summary.
  if (table && table->entries.size() == 1 && table->entries[0].values.size() >= kSummaryValues)
    return table;
  delete table;
  return nullptr;
}

// The version text of the second record's body from its first digit, or
// none.
char *version_of(const void *body, u32 length) {
  log_value_table *table = engine_log_decode(disklog_engine(), kScanLogId, DISKLOG_KIND_THREAT,
                                             kDetectionsVariant, body, length);
  char *version = nullptr;
  // The version is the only value of the second entry, so a table with fewer entries or with
  // several values per entry is refused before it is indexed.
  if (table && table->entries.size() >= 2 && table->values_per_entry == 1) {
    std::vector<u16> units(table->entries[1].values[0].begin(), table->entries[1].values[0].end());
    units.push_back(0);
    char text[kVersionTextSize];
    Utf16ToStr(units.data(), text, sizeof text);
    const char *digit = strpbrk(text, "0123456789");
    if (digit) version = copy_or_die(digit);
  }
  delete table;
  return version;
}

}  // namespace

disklog_store *disklog_open_last(const char *path) {
  disklog_store *store = disklog_store_open(path, 0);
  if (!store) return nullptr;
  const u32 keep = disklogs_max_last();
  const u32 count = disklog_store_record_count(store);
  // With 12 records and a limit of 10, two are skipped and reading starts at the third. The count
  // is compared first because count - keep is unsigned and would wrap for a log shorter than the
  // limit.
  for (u32 skipped = 0; count > keep && skipped < count - keep; skipped++) {
    const int rc = disklog_store_skip(store);
    if (rc != 0) {
      // The skip's result becomes the last error before the event is built, since both the event's
      // reason and the caller take it from there.
      qor_lasterr_set(QOR_KIND_OWN, rc);
      const EventLogArg file("File", path);
      const EventLogArgQorError reason("Reason", qor_lasterr_code());
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kReadFailedEvent, &file, &reason);
      disklog_store_close(store);
      return nullptr;
    }
  }
  return store;
}

scanlog_info *scanlog_info_read(const char *name, disklog_store *store) {
  u64 created = 0;
  if (disklog_store_get_times(store, &created, nullptr, nullptr) != 0) return nullptr;
  void *body = nullptr;
  u32 capacity = 0;
  u32 kind = 0;
  u32 length = 0;
  // The body is freed on failure too, as a record of another kind has been read into it by then;
  // freeing none does nothing.
  if (!disklog_read_record(store, &kind, nullptr, nullptr, nullptr, &body, &capacity, &length) ||
      kind != DISKLOG_KIND_SCAN_START) {
    free(body);
    return nullptr;
  }
  auto *info = static_cast<scanlog_info *>(calloc(1, sizeof(scanlog_info)));
  if (!info) qor_out_of_memory();
  info->time = static_cast<u64>(qor_filetime_to_unix(created));
  info->name = copy_or_die(name ? name : "");
  // The body now belongs to info and is released by scanlog_info_free, not here.
  info->start_body = body;
  info->start_length = length;
  void *second = nullptr;
  // The second read starts from no buffer, so the capacity left by the first must not go with it.
  // It also overwrites length, which is why start_length is stored before.
  capacity = 0;
  if (disklog_read_record(store, &kind, nullptr, nullptr, nullptr, &second, &capacity, &length) &&
      kind == DISKLOG_KIND_THREAT)
    info->version = version_of(second, length);
  free(second);
  // Covers a missing second record, one of another kind and a version text without a digit alike.
  if (!info->version) {
    scanlog_info_free(info);
    return nullptr;
  }
  return info;
}

scanlog_info *scanlog_info_from_file(const char *name, const char *path) {
  disklog_store *store = disklog_store_open(path, 0);
  if (!store) {
    warn_open_failed(path);
    return nullptr;
  }
  scanlog_info *info = scanlog_info_read(name, store);
  // The store can go before info is used: the name and version are copies and the start body is
  // info's own.
  disklog_store_close(store);
  return info;
}

void scanlog_info_free(scanlog_info *info) {
  if (!info) return;
  free(info->name);
  free(info->start_body);
  free(info->version);
  free(info);
}

i64 scanlog_info_time(const scanlog_info *info) { return static_cast<i64>(info->time); }

int scanlog_info_compare(const scanlog_info *a, const scanlog_info *b) {
  if (a->time != b->time) return a->time < b->time ? -1 : 1;
  // Names compare byte by byte, not by number: "ndl10.dat" comes before "ndl2.dat".
  return strcmp(a->name, b->name);
}

int scanlog_access_denied(DaemonCon *connection, const scanlog_info *info) {
  if (connection->AccessLevel() > 0) return 0;
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (!doc) exit_out_of_memory();
  // Access starts out denied, and just one path lifts that: the document parses, has a root and a
  // USERNAME, and the peer's name is known and equal to it in full.
  int denied = 1;
  _XML_NODE *root = nullptr;
  if (XML_ParseBufferEx(doc, static_cast<const char *>(info->start_body), info->start_length, 1) ==
          0 &&
      (root = XML_GetRootElement(doc)) != nullptr) {
    char user[kUserNameSize];
    size_t size = sizeof user;
    const char *peer = connection->Identity().user_name;
    if (XML_GetNamedString(doc, root, L"USERNAME", user, &size) && peer && strcmp(user, peer) == 0)
      denied = 0;
  }
  XML_DestroyDocument(doc);
  return denied;
}

int scanlog_check_access(DaemonCon *connection, const char *name, const char *path) {
  scanlog_info *info = scanlog_info_from_file(name, path);
  if (!info) return 1;
  const int denied = scanlog_access_denied(connection, info);
  scanlog_info_free(info);
  return denied;
}

void scanlog_append_entry(buffer *out, const scanlog_info *info) {
  if (!info) return;
  // The view borrows the name and body from info, so it must not outlive it. The time is split
  // into its low and high 32 bits, the low word first.
  disklog_record_view view{{static_cast<u32>(info->time), static_cast<u32>(info->time >> 32), 0,
                            0, 0, info->start_length, 0},
                           kScanLogType,
                           info->name,
                           info->start_body};
  disklog_expand_record(out, &view, kScanLogId, DISKLOG_KIND_SCAN_START, kStartVariant);
}

void scanlog_summary_text(buffer *out, const char *prefix, const scanlog_info *info) {
  if (!info) return;
  log_value_table *table = summary_values(info);
  if (!table) return;
  // These values live inside the table, which is therefore deleted last.
  const std::vector<std::u16string> &values = table->entries[0].values;
  char *date = iso_date_text(scanlog_info_time(info));
  std::string text = std::string(prefix ? prefix : "") + "Date:" + (date ? date : "");
  free(date);
  // The labels follow the order of the decoded values, so the two must change together.
  static const char *const kLabels[kSummaryValues] = {"|Paths:", "|Total:", "|Infected:",
                                                      "|Cleaned:", "|Status:"};
  for (u32 v = 0; v < kSummaryValues; v++) text += kLabels[v] + value_text(values[v]);
  text += std::string("|Vdb: ") + info->version;
  append_or_die(out, text.data(), text.size());
  delete table;
}

u32 scanlog_summary_binary(buffer *out, const scanlog_info *info) {
  log_value_table *table = summary_values(info);
  if (!table) return 0;
  // Marks where this block begins, so that bytes already in out are not counted in the result.
  const size_t before = BufferLength(out);
  append_or_die(out, &info->time, sizeof info->time);
  append_text_z(out, info->name);
  for (u32 v = 0; v < kSummaryValues; v++)
    append_text_z(out, value_text(table->entries[0].values[v]).c_str());
  append_text_z(out, info->version);
  delete table;
  return static_cast<u32>(BufferLength(out) - before);
}

void scanlog_broadcast_summary(const char *path, uid_t uid) {
  if (!path || !*path) return;
  const char *slash = strrchr(path, '/');
  // A path without a folder, or with its file directly under the root, sends no message.
  if (!slash || slash == path) return;
  buffer *entries = BufferNew(1024);
  if (!entries) qor_out_of_memory();
  scanlog_info *info = scanlog_info_from_file(slash + 1, path);
  scanlog_append_entry(entries, info);
  scanlog_info_free(info);
  // Built after the entry is appended, because it carries the entry's length; the word before that
  // is the offset at which the entry starts, just past the header.
  u32 header[10] = {DISKLOG_BROADCAST_HEADER_SIZE, DISKLOG_BROADCAST_TYPE, 0, 0, 0, 0,
                    kScanLogType, DISKLOG_BROADCAST_HEADER_SIZE,
                    static_cast<u32>(BufferLength(entries)), 0};
  daemon_send_buffer(DaemonDest::GuiOwnOrPrivileged, DISKLOG_BROADCAST_TYPE, 0, header, entries,
                     uid);
  BufferFree(entries);
}
