// The four disk-log requests of the clients.
#include "daemon/logs/disklog_requests.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/core/daemon_con.h"
#include "daemon/logs/disklog.h"
#include "daemon/logs/disklog_reader.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/logs/engine_records.h"
#include "daemon/logs/scanlog_summary.h"
#include "ipc/ipc_value_list.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/qor_path.h"

namespace {

// Answers the clients' disk-log messages: each handler checks the message size before reading its
// words, checks offsets and counts against the payload, does the work and sends a reply or a
// notice. Requests on record logs go through a slot found from the log type, while scan logs are
// files in the data directory, filtered by what the connection may see. A handler that fails sends
// its error reply and returns at once, so the helpers that reply themselves report false to stop
// their callers.
enum : u32 {
  kFormatLogType = 8,
  kDeleteScanLogType = 9,
  kDeleteRecordsType = 10,
  kGetRecordsType = 11,
};
constexpr u32 kScanLogsType = 1;
constexpr u32 kMalformedEvent = 0x1510007B;
constexpr u32 kDeniedEvent = 0x1410000D;
constexpr u32 kStoreFailedEvent = 0x1510005E;
constexpr u32 kDeleteFailedEvent = 0x15100056;
constexpr u32 kOpenFailedEvent = 0x15100059;
constexpr size_t kPathMax = 1024;

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const char *request) {
  const EventLogArg reason("Reason", request);
  daemon_reply_error(con, msg, kMalformedEvent, &reason, nullptr);
}

void deny(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_error(con, msg, kDeniedEvent, nullptr, nullptr);
}

// Word n occupies bytes 4n to 4n+3, so a handler's size check must cover the highest word it
// reads: word 8 needs 36 bytes. A word that cannot be read counts as 0.
u32 word(const IpcMessageHeader *msg, unsigned n) {
  u32 value = 0;
  daemon_msg_word(msg, n, &value);
  return value;
}

buffer *new_buffer_or_die(size_t capacity) {
  buffer *out = BufferNew(capacity);
  if (!out) qor_out_of_memory();
  return out;
}

// "<data>/<name>" into path -> false when it does not fit.
bool scan_log_path(const char *name, char (&path)[kPathMax]) {
  const int n = snprintf(path, sizeof path, "%s/%s", disklog_data_dir(), name);
  // snprintf returns the length without the NUL, so 1023 still fits the 1024-byte path and 1024
  // means it was cut.
  return n >= 0 && static_cast<size_t>(n) < sizeof path;
}

struct ListWalk {
  DaemonCon *con;
  std::vector<scanlog_info *> infos;
};

// Runs once per file found. An info that is kept belongs to the walk and is freed by
// scan_log_list; one the client may not see is freed here.
void collect_visible(void *arg, const char *path) {
  auto *walk = static_cast<ListWalk *>(arg);
  const char *slash = strrchr(path, '/');
  scanlog_info *info = scanlog_info_from_file(slash ? slash + 1 : path, path);
  if (!info) return;
  if (scanlog_access_denied(walk->con, info)) {
    scanlog_info_free(info);
    return;
  }
  walk->infos.push_back(info);
}

// The list entries of the scan logs the client may see, oldest first.
buffer *scan_log_list(DaemonCon *con) {
  ListWalk walk{con, {}};
  glob_for_each(collect_visible, &walk, "%s/%s", disklog_data_dir(), "ndl*.dat");
  std::sort(walk.infos.begin(), walk.infos.end(), [](const scanlog_info *a, const scanlog_info *b) {
    return scanlog_info_compare(a, b) < 0;
  });
  buffer *out = new_buffer_or_die(1024);
  for (scanlog_info *info : walk.infos) {
    scanlog_append_entry(out, info);
    scanlog_info_free(info);
  }
  return out;
}

// Deletes one scan log the client may see; others are passed over.
// false after the error reply for a file that could not be deleted.
bool delete_scan_log(DaemonCon *con, const IpcMessageHeader *msg, const char *name) {
  // True means only that the caller may go on: a path that does not fit and a log the client may
  // not see count as passed over, and no reply is sent for them.
  char path[kPathMax];
  if (!scan_log_path(name, path)) return true;
  if (scanlog_check_access(con, name, path)) return true;
  if (qor_file_delete(path, nullptr) == 0) return true;
  const EventLogArg file("File", path);
  const EventLogArgQorError reason("Reason", qor_lasterr_code());
  daemon_reply_error(con, msg, kDeleteFailedEvent, &file, &reason);
  return false;
}

struct DeleteAllWalk {
  DaemonCon *con;
  const IpcMessageHeader *msg;
  // Set once an error reply has gone out. The walk still visits the remaining files, but
  // delete_each then ignores them, so the client gets a single error.
  bool failed;
};

void delete_each(void *arg, const char *path) {
  auto *walk = static_cast<DeleteAllWalk *>(arg);
  if (walk->failed) return;
  const char *slash = strrchr(path, '/');
  walk->failed = !delete_scan_log(walk->con, walk->msg, slash ? slash + 1 : path);
}

// The names of a DELETESCANLOG list of length bytes, or false when the
// list does not end with its NUL or holds anything but scan-log names.
bool scan_log_names(const u8 *list, u32 length, std::vector<const char *> *names) {
  // The closing NUL is what keeps each strlen below inside the list. The pointers put into names
  // lead into the message itself, so they last only as long as it does.
  if (length == 0 || list[length - 1] != 0) return false;
  if (memchr(list, '/', length) || memchr(list, '\n', length)) return false;
  // Steps from name to name over the NULs: "ndl1.dat" and "ndl2.dat" with their NULs make 18
  // bytes, so at goes 0, 9, 18 and the loop ends. An empty name would be handed to the validity
  // check as well.
  for (u32 at = 0; at < length; at += static_cast<u32>(strlen(names->back())) + 1) {
    names->push_back(reinterpret_cast<const char *>(list + at));
    if (!scanlog_file_name_valid(names->back())) return false;
  }
  return true;
}

}  // namespace

// Slot 0 stands for no log, and the callers have to deal with it: deletion refuses it outright,
// while the records request passes it on to the table. The settings are asked on each call, so a
// feature switched off takes its log away from the next request.
int disklog_log_type_to_slot(u32 log_type) {
  switch (log_type) {
    case 0:
      return itype_has_antivirus(1) ? DISKLOG_SLOT_THREATS : 0;
    case 1:
      return itype_has_antivirus(1) ? DISKLOG_SLOT_SCANS : 0;
    case 2:
      return DISKLOG_SLOT_EVENTS;
    case 3:
      return runtime_settings_get_bool("features.parctl.enabled", false) ? DISKLOG_SLOT_PARENTAL : 0;
    case 4:
      return runtime_settings_get_bool("features.antispam.enabled", false) ? DISKLOG_SLOT_ANTISPAM
                                                                            : 0;
    case 5:
      return itype_has_firewall(1) ? DISKLOG_SLOT_FIREWALL : 0;
    case 6:
      return runtime_settings_get_bool("features.devctl.enabled", false)
                 ? DISKLOG_SLOT_DEVICE_CONTROL
                 : 0;
    case 7:
      return runtime_settings_get_bool("features.webctl.enabled", false) ? DISKLOG_SLOT_WEB_CONTROL
                                                                          : 0;
    case 8:
      return runtime_settings_get_bool("features.web_protection.enabled", false) ? DISKLOG_SLOT_URLS
                                                                                  : 0;
    default:
      return 0;
  }
}

void disklog_get_records_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < 28) return refuse(con, msg, "GETDISKLOGRECORDS");
  const u32 log_type = word(msg, 6);
  const int slot = disklog_log_type_to_slot(log_type);
  // The scan list does not depend on the slot, so log type 1 gets a list even where its slot is 0.
  // Other types are refused when the table gives no buffer.
  buffer *records =
      log_type == kScanLogsType ? scan_log_list(con) : disklog_table_get_records(slot);
  if (!records) return refuse(con, msg, "GETDISKLOGRECORDS");
  buffer *texts = disklog_table_get_texts(slot);
  // Has to be taken before the texts are appended to the same buffer, or the length would cover
  // them too.
  const u32 records_length = static_cast<u32>(BufferLength(records));
  const u32 texts_at = texts ? ipc_payload_add_buffer(40, records, texts) : 0;
  // Ten words make the 40-byte header. The records start right behind it, at offset 40, and a
  // texts offset of 0 tells the client there are none.
  u32 header[10] = {40, kGetRecordsType, msg->sender_value, 0, 0, 0, log_type, 40,
                    records_length, texts_at};
  daemon_send_buffer(con, kGetRecordsType, msg->sender_value, header, records);
  BufferFree(texts);
  BufferFree(records);
}

void disklog_delete_records_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < 36) return refuse(con, msg, "DELETEDISKLOGRECORDS");
  const u32 count = word(msg, 7);
  size_t available = 0;
  const u8 *data = ipc_msg_get_data(msg, word(msg, 8), &available);
  // Dividing the available bytes avoids the 32-bit wrap that count * 4 could have. With 10 bytes
  // available at most 2 numbers pass, so a count of 3 is refused.
  if (count > available / 4) return refuse(con, msg, "DELETEDISKLOGRECORDS");
  const u32 log_type = word(msg, 6);
  const int slot = disklog_log_type_to_slot(log_type);
  if (slot == 0) return refuse(con, msg, "DELETEDISKLOGRECORDS");
  int rc;
  // A count of 0 clears the whole log; it does not mean that there is nothing to do.
  if (count != 0) {
    std::vector<u32> numbers(count);
    // Copied into a vector because the numbers may lie unaligned in the message.
    memcpy(numbers.data(), data, count * sizeof(u32));
    rc = disklog_table_delete_records(slot, count, numbers.data());
  } else {
    rc = disklog_table_clear(slot);
  }
  if (rc != 0) {
    qor_lasterr_set(QOR_KIND_OWN, rc);
    const EventLogArg file("File", "disklog");
    const EventLogArgQorError reason("Reason", qor_lasterr_code());
    return daemon_reply_error(con, msg, kStoreFailedEvent, &file, &reason);
  }
  // Success is told to the Gui destination, not to con, and names the log type so that receivers
  // know which log changed.
  u32 notice[7] = {28, kDeleteRecordsType, msg->sender_value, 0, 0, 0, log_type};
  daemon_send_string(DaemonDest::Gui, kDeleteRecordsType, msg->sender_value, notice, nullptr);
}

void disklog_format_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < 28) return refuse(con, msg, "FORMATLOG");
  const char *name = ipc_msg_get_string(msg, word(msg, 6));
  char path[kPathMax];
  // The order matters: the slash and name checks come before the name is joined to the data
  // directory, and scan_log_path fills the path used below only when the other tests have passed.
  if (!name || strchr(name, '/') || !scanlog_file_name_valid(name) || !scan_log_path(name, path))
    return refuse(con, msg, "FORMATLOG");
  if (scanlog_check_access(con, name, path)) return deny(con, msg);
  buffer *out = new_buffer_or_die(1024);
  if (disklog_store *store = disklog_open_last(path)) {
    // One buffer serves all the records: the reader allocates it at the first call and grows it
    // when needed, and it is freed once after the loop.
    void *body = nullptr;
    u32 capacity = 0;
    u32 kind = 0;
    u64 time = 0;
    u32 record_id = 0;
    bool deleted = false;
    u32 length = 0;
    while (disklog_read_record(store, &kind, &time, &record_id, &deleted, &body, &capacity,
                               &length)) {
      if (!deleted) disklog_format_record(out, kind, time, record_id, body, length);
    }
    free(body);
    disklog_store_close(store);
  } else {
    // A log that cannot be opened is only logged as a warning. The client still gets a normal
    // reply, with a rendered length of 0.
    const EventLogArg file("File", path);
    const EventLogArgQorError reason("Reason", qor_lasterr_code());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kOpenFailedEvent, &file, &reason);
  }
  // Taken before the name is appended, so that it counts the rendered text alone. The text starts
  // at 36, right behind the nine-word header, and the name follows it.
  const u32 rendered = static_cast<u32>(BufferLength(out));
  const u32 name_at = ipc_payload_add_string(36, out, name);
  if (!name_at) qor_out_of_memory();
  u32 header[9] = {36, kFormatLogType, msg->sender_value, 0, 0, 0, name_at, 36, rendered};
  daemon_send_buffer(con, kFormatLogType, msg->sender_value, header, out);
  BufferFree(out);
}

void disklog_delete_scanlog_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < 32) return refuse(con, msg, "DELETESCANLOG");
  const u32 length = word(msg, 7);
  size_t available = 0;
  const u8 *list = ipc_msg_get_data(msg, word(msg, 6), &available);
  if (length > available) return refuse(con, msg, "DELETESCANLOG");
  // An empty list asks for all the scan logs the client may see, not for none.
  if (length == 0) {
    DeleteAllWalk walk{con, msg, false};
    glob_for_each(delete_each, &walk, "%s/%s", disklog_data_dir(), "ndl*.dat");
    if (walk.failed) return;
  } else {
    std::vector<const char *> names;
    // The whole list is checked before the first file goes, so one bad name means nothing is
    // deleted. A deletion that fails later stops the loop, and the files deleted before it stay
    // deleted.
    if (!scan_log_names(list, length, &names)) return refuse(con, msg, "DELETESCANLOG");
    for (const char *name : names)
      if (!delete_scan_log(con, msg, name)) return;
  }
  daemon_send_string(con, kDeleteScanLogType, msg->sender_value, nullptr, nullptr);
}
