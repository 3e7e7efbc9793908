// Unpackers of the quarantine, scan and scan-session replies.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ipc/ipc_unpack.h"
#include "ipc/ipc_unpack_util.h"
#include "platform/event_log.h"
#include "platform/oom.h"
#include "platform/translate.h"

namespace {

constexpr u32 kQuarReplyEvent = 0x151000BC;
constexpr u32 kScanReplyEvent = 0x151000C4;
constexpr u32 kSessionBeginEvent = 0x151000CE;
// Word 6 of a quarantine reply: the daemon failed, its text is at offset 28.
constexpr u32 kQuarFailed = 0x1000;
// Used for a failure the daemon itself reports; malformed replies go to EVENT_TARGETS_WRITER
// instead.
constexpr u32 kTargetsAll = 31;

// Called for kRejected only, since ipc_check_logged has already logged an error payload.
void report_invalid(u32 event_id) {
  EventLogArgErrno reason("Reason", EINVAL);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &reason);
}

bool one_of(u32 v, std::initializer_list<u32> values) {
  for (u32 x : values)
    if (v == x) return true;
  return false;
}

void append_or_abort(buffer *out, const void *data, size_t n) {
  if (n && !BufferAppend(out, data, n)) qor_out_of_memory();
}

}  // namespace

// Returns true on failure. Both outputs are cleared first, so a failed reply leaves 0 and NULL,
// and the message is freed on every path.
bool ipc_unpack_quar_reply(IpcMessageHeader *msg, u32 *code, buffer **rest) {
  if (code) *code = 0;
  if (rest) *rest = nullptr;
  bool failed = true;
  switch (ipc_check_logged(msg, IPC_MSG_QUAR, 28)) {
    case IpcCheck::kRejected:
      report_invalid(kQuarReplyEvent);
      break;
    case IpcCheck::kError:
      break;
    case IpcCheck::kOk: {
      const u32 w6 = ipc_msg_word(msg, 6);
      // Tests one bit, not the whole word: 0x1005 is a failure and leaves *code at 0, while 5 is
      // passed on unchanged.
      if (w6 & kQuarFailed) {
        const char *text = ipc_msg_get_string(msg, 28);
        EventLogArg reason("Reason",
                           text ? text : translate_ids("IDUS_ERROR_QOR_UNKNOWN|Unknown error"));
        event_log_write(kTargetsAll, EVENT_CLASS_ERROR, kQuarReplyEvent, &reason);
        break;
      }
      if (code) *code = w6;
      if (rest) *rest = ipc_msg_get_buffer(msg, 28);
      failed = false;
      break;
    }
  }
  free(msg);
  return failed;
}

// The record is built locally from defaults and copied out at the end, so *out is completely
// written even for a refused message.
int ipc_unpack_scan_reply(IpcMessageHeader *msg, ipc_scan_reply *out, buffer *data,
                          buffer *text, buffer **rest) {
  ipc_scan_reply r{};
  r.status1 = 500;
  r.status2 = 100;
  if (rest) *rest = nullptr;
  int result = 1;
  const IpcCheck verdict = ipc_check_logged(msg, IPC_MSG_SCAN, 76);
  if (verdict == IpcCheck::kRejected) report_invalid(kScanReplyEvent);
  if (verdict != IpcCheck::kOk) {
    // Marks a refused reply: an accepted one yields only 0 or 3 to 9 here.
    r.w10 = 1;
  } else {
    auto word = [msg](unsigned n) { return ipc_msg_word(msg, n); };
    result = word(6) <= 3 ? static_cast<int>(word(6)) : 1;
    // Unlisted codes become 500. The two lists differ: 202 is kept as status1 but turns into 500
    // as status2.
    r.status1 = one_of(word(7), {100, 200, 201, 202, 203, 300, 400}) ? word(7) : 500;
    r.status2 = one_of(word(8), {100, 200, 201, 300, 400}) ? word(8) : 500;
    r.w9 = word(9);
    r.w10 = word(10) >= 3 && word(10) <= 9 ? word(10) : 0;
    r.cookie = msg->sender_value;
    r.w11 = ipc_msg_u64(msg, 11);
    r.w13 = word(13);
    // When the block does not fit, r.block keeps the zeros of its initialisation.
    if (const u8 *block = ipc_msg_block(msg, word(14), sizeof r.block))
      memcpy(r.block, block, sizeof r.block);
    const u32 length = word(16);
    // Bytes are added to what the caller's buffer already holds, whereas rest receives a buffer of
    // its own.
    if (data && length)
      if (const u8 *bytes = ipc_msg_block(msg, word(15), length)) append_or_abort(data, bytes, length);
    if (text)
      if (const char *s = ipc_msg_get_string(msg, word(17))) append_or_abort(text, s, strlen(s));
    if (rest) *rest = ipc_msg_get_buffer(msg, word(18));
  }
  if (out) *out = r;
  free(msg);
  return result;
}

u64 ipc_unpack_session_begin(IpcMessageHeader *msg) {
  // The unlogged check is used because the failure branch below logs the error payload itself,
  // after its own event; the logged one would record it twice.
  const IpcCheck verdict = ipc_check(msg, IPC_MSG_SESSION_BEGIN, 32);
  const u64 handle = verdict == IpcCheck::kOk ? ipc_msg_u64(msg, 6) : 0;
  // A zero handle in a well-formed reply counts as a failure too, so 0 is never a valid session.
  if (handle == 0) {
    EventLogArg reason("Reason", "parsing MSGTYPE_SESSIONBEGIN");
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSessionBeginEvent, &reason);
    ipc_msg_log_error(msg);
  }
  free(msg);
  return handle;
}

// *w6 is written only on success, and the message is freed either way.
int ipc_unpack_session_interrupt(IpcMessageHeader *msg, u32 *w6) {
  const bool ok = ipc_check_logged(msg, IPC_MSG_SESSION_INTERRUPT, 28) == IpcCheck::kOk;
  if (ok && w6) *w6 = ipc_msg_word(msg, 6);
  free(msg);
  return ok ? 0 : -1;
}
