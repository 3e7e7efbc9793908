// The status message and the status-information reply, built from the
// status record, the engine's module rows and the statistics.
#include "daemon/stats/status_message.h"

#include <cstdlib>
#include <cstring>

#include "daemon/config/runtime_flags.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_state.h"
#include "daemon/core/presentation_mode.h"
#include "daemon/logs/scanlog_summary.h"
#include "daemon/stats/security_status.h"
#include "daemon/stats/statistics.h"
#include "daemon/stats/status_inputs.h"
#include "daemon/stats/status_record.h"
#include "ipc/ipc_catalogue.h"
#include "platform/buffer.h"
#include "platform/event_log.h"
#include "platform/str.h"

namespace {

// Builds two messages, each a fixed array of header words followed by a payload buffer that the
// header refers to by offset. The status message goes to one connection or to a whole destination
// through send_status; the information reply carries scan log summaries and totals. Offsets count
// from the start of the message, so each payload helper must be given the header size of its own
// message. Running out of memory while building ends the process.
constexpr u32 kStatusHeaderWords = 33;
constexpr u32 kStatusHeaderSize = kStatusHeaderWords * 4;
constexpr u32 kInfoHeaderWords = 20;
constexpr u32 kInfoHeaderSize = kInfoHeaderWords * 4;
constexpr int kVdbSlot = 2;
// The version text fills the rest of the row: 288 - 256 = 32 bytes.
constexpr size_t kVersionWidth = kStatusModuleRecordSize - kStatusModuleVersionAt;
constexpr int kScanLogPathSize = 4096;
constexpr u32 kPresentationActive = 16;
constexpr u32 kFullscreenActive = 32;
constexpr u32 kNoMemoryEvent = 0x14100002;
constexpr int kOnaccessScanner = 1;
constexpr int kOndemandScanner = 0;
constexpr u32 kAgeChangeFlags =
    SECURITY_NOTIFY_ON_CHANGE | SECURITY_ANNOUNCE_TO_AGENT | SECURITY_SEND_TO_GUI;

[[noreturn]] void out_of_memory() {
  event_log_write(static_cast<int>(0x80000000u), EVENT_CLASS_ERROR, kNoMemoryEvent, nullptr,
                  nullptr);
  abort();
}

buffer *new_buffer() {
  buffer *b = BufferNew(256);
  if (!b) out_of_memory();
  return b;
}

// Without ce_runtime every feature counts as off, and the settings are not consulted.
bool feature_on(const char *path) { return ce_runtime && runtime_settings_get_bool(path, false); }

// The low half goes first: 0x100000002 stored at word 7 puts 2 in word 7 and 1 in word 8.
void put_u64(u32 *header, unsigned word, u64 value) {
  header[word] = static_cast<u32>(value);
  header[word + 1] = static_cast<u32>(value >> 32);
}

// A real offset is at least header_size, so 0 can only mean that the text was not added.
u32 add_text(u32 header_size, buffer *payload, const char *text) {
  const u32 offset = ipc_payload_add_string(header_size, payload, text);
  if (!offset) out_of_memory();
  return offset;
}

// Both modes can be set together, giving 16 + 32 = 48.
u32 display_mode() {
  if (!feature_on("features.presentation_mode.enabled")) return 0;
  return (presentation_mode_active() ? kPresentationActive : 0) |
         (fullscreen_mode_active() ? kFullscreenActive : 0);
}

// The module list: for ids 1-48 the id and the engine's row of slot id - 1
// (zeros when it has none).
void add_module_list(u32 *header, buffer *payload) {
  // The rows are gathered in a buffer of their own and added as one piece, so a single offset
  // covers the list. It is 48 entries of 4 + 288 bytes, 14016 in all.
  buffer *list = new_buffer();
  const StatusScannerView &scanner = status_scanner_view();
  for (u32 id = 1; id <= kStatusModuleSlots; ++id) {
    u8 row[kStatusModuleRecordSize];
    // Every id keeps its entry even without a module, so a client can find a row by position.
    if (!scanner.module_info(static_cast<int>(id - 1), row)) memset(row, 0, sizeof row);
    if (!BufferAppend(list, &id, sizeof id) || !BufferAppend(list, row, sizeof row))
      out_of_memory();
  }
  header[22] = ipc_payload_add(kStatusHeaderSize, payload, BufferData(list), BufferLength(list));
  if (!header[22]) out_of_memory();
  BufferFree(list);
}

void send_status(DaemonCon *con, DaemonDest dest, u32 handle) {
  // Before the status is ready nothing is sent, not even an error, also when a client asked.
  if (!status_ready()) return;
  // A new age class changes the protection status too.
  if (status_refresh_vdb_age_state()) security_status_update(kAgeChangeFlags, nullptr);
  // The order of the conditions matters: status_take_first_status is called only for a privileged
  // connection, so broadcasts and unprivileged clients do not touch it.
  const bool first = con && con->AccessLevel() != 0 && status_take_first_status();

  // Words that are not set below stay 0, such as the scan times in 27 to 30 when the on-demand
  // feature is off.
  u32 header[kStatusHeaderWords] = {};
  header[0] = kStatusHeaderSize;
  header[1] = IPC_MSG_STATUS;
  header[2] = handle;
  buffer *payload = new_buffer();
  StatusMessageFields fields{};
  status_message_fields(&fields);
  header[6] = fields.vdb_age_state;
  put_u64(header, 7, fields.last_update_time);
  header[11] = first ? 1 : 0;
  header[20] = add_text(kStatusHeaderSize, payload, fields.update_user);
  header[32] = add_text(kStatusHeaderSize, payload, fields.update_server);
  header[23] = display_mode();
  header[25] = fields.rtp_state;
  header[26] = fields.restart_pending;

  // One byte longer than the field and zeroed, so the copy is terminated even if the version fills
  // the field completely.
  char engine_version[sizeof daemon_state.engine_version + 1] = {};
  // The lock is held just for the copy; the payload is extended after its release. When no lock
  // has been set up the field is read without one.
  if (daemon_state.lock) qor_rwlock_rdlock(daemon_state.lock);
  memcpy(engine_version, daemon_state.engine_version, sizeof daemon_state.engine_version);
  if (daemon_state.lock) qor_rwlock_unlock(daemon_state.lock);
  header[9] = add_text(kStatusHeaderSize, payload, engine_version);

  if (feature_on("features.ondemand.enabled")) {
    put_u64(header, 27, status_scan_log_time(status_get_last_quick_scan_log));
    put_u64(header, 29, status_scan_log_time(status_get_last_full_scan_log));
  }
  add_module_list(header, payload);

  if (con) {
    daemon_send_buffer(con, IPC_MSG_STATUS, handle, header, payload);
  } else {
    // A broadcast answers no request, so it carries handle 0.
    daemon_send_buffer(dest, IPC_MSG_STATUS, 0, header, payload, 0);
  }
  BufferFree(payload);
}

// The summary text of the scan log the getter names, appended to payload
// -> its offset, 0 when there is none.
u32 add_scan_summary(buffer *payload, StatusScanLogGetter getter) {
  // Zeroed, so a getter that writes nothing leaves an empty path, which means there is no log.
  char *path = static_cast<char *>(calloc(1, kScanLogPathSize));
  buffer *text = BufferNew(256);
  if (!path || !text) out_of_memory();
  getter(path, kScanLogPathSize);
  if (path[0]) {
    if (scanlog_info *info = scanlog_info_from_file("", path)) {
      scanlog_summary_text(text, "", info);
      scanlog_info_free(info);
    }
  }
  u32 offset = 0;
  if (BufferLength(text)) {
    // The buffer holds text without a terminator, and add_text needs a C string. An empty summary
    // skips this and keeps offset 0.
    if (!BufferAppend(text, "", 1)) out_of_memory();
    offset = add_text(kInfoHeaderSize, payload, BufferData(text));
  }
  BufferFree(text);
  free(path);
  return offset;
}

// Three 64-bit totals take six words: on-access fills words 8 to 13 and on-demand 14 to 19, the
// end of the 20-word header.
void put_totals(u32 *header, unsigned first_word, int scanner) {
  u64 infected = 0;
  u64 cleaned = 0;
  u64 deleted = 0;
  stats_status_totals(scanner, &infected, &cleaned, &deleted);
  put_u64(header, first_word, infected);
  put_u64(header, first_word + 2, cleaned);
  put_u64(header, first_word + 4, deleted);
}

}  // namespace

void status_send(DaemonCon *con, u32 handle) {
  // A null connection must stop here, because send_status would take it as a broadcast.
  if (con) send_status(con, DaemonDest::Nobody, handle);
}

void status_send(DaemonDest dest) { send_status(nullptr, dest, 0); }

void status_send_request(DaemonCon *con, const IpcMessageHeader *msg) {
  status_send(con, msg->sender_value);
}

void status_info_request(DaemonCon *con, const IpcMessageHeader *) {
  u32 header[kInfoHeaderWords] = {};
  header[0] = kInfoHeaderSize;
  header[1] = IPC_MSG_PRODUCT_INFO;
  buffer *payload = new_buffer();
  header[6] = add_scan_summary(payload, status_get_last_quick_scan_log);
  header[7] = add_scan_summary(payload, status_get_last_full_scan_log);
  put_totals(header, 8, kOnaccessScanner);
  put_totals(header, 14, kOndemandScanner);
  daemon_send_buffer(con, IPC_MSG_PRODUCT_INFO, 0, header, payload);
  BufferFree(payload);
}

char *get_vdb_version(char *buf, int size) {
  // With no room for even a terminator the buffer is returned untouched.
  if (!buf || size <= 0) return buf;
  u8 row[kStatusModuleRecordSize];
  if (!status_scanner_view().module_info(kVdbSlot, row)) {
    // Without a row for the slot the caller gets an empty string, not old buffer contents.
    buf[0] = '\0';
    return buf;
  }
  StrCopyN(buf, static_cast<size_t>(size), reinterpret_cast<const char *>(row) + kStatusModuleVersionAt,
           kVersionWidth);
  return buf;
}
