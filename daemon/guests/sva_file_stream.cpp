// Guest-file streams: each operation a round trip with the guest-protection
// agent, the data through the scan worker's shared-memory slot.
#include "daemon/guests/sva_file_stream.h"

#include <cstdlib>
#include <cstring>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/scan/scan_workers.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/proc_utils.h"
#include "platform/translate.h"

namespace {

// Turns each stream operation into one fixed 40-byte request and its reply into a result or a
// last_error code. Request is the single round trip under Truncate, Seek, GetSize, Transfer and
// Remove. Read and Write check the mode that Open recorded, seek when an offset is given, then let
// Transfer move the buffer piecewise through the worker's slot. The static Init must have set the
// connection and worker before data moves. Replies arrive on the connection's reading thread
// through sva_response_request, which wakes the caller waiting inside Request.
enum : u32 {
  kRequestMessage = 105,
  kReplyMessage = 106,
  kRequestSize = 40,
  kTruncateFailedEvent = 0x1510005D,
  kRemoveFailedEvent = 0x15100056,
};

constexpr u32 kRefusedModes = 0x40 | 0x80 | 0x1000;
constexpr u32 kTruncateMode = 0x100;
constexpr int kEngineResultKind = 3;
constexpr int kNoNameError = 13;

const char kTimeoutText[] = "IDUS_ERROR_REQUEST_TIMEOUT|Request has timed out";
const char kClosedText[] = "IDUS_ERROR_QOR_CONN_CLOSED|Connection closed";

const char *name_or(const char *name, const char *fallback) { return name ? name : fallback; }

}  // namespace

CSvaFileStream::~CSvaFileStream() {
  free(machine_uuid_);
  free(guest_object_ref_);
}

void CSvaFileStream::Init(CSvaFileStream *stream, const SvaStreamParams &params) {
  stream->connection_ = params.connection;
  stream->worker_ = params.worker;
  // The old texts go first so that a second Init on the same stream does not leak them; a new
  // stream holds null here, which free accepts.
  free(stream->machine_uuid_);
  free(stream->guest_object_ref_);
  stream->machine_uuid_ = strdup_or_abort(params.machine_uuid);
  stream->guest_object_ref_ = strdup_or_abort(params.guest_object_ref);
}

int CSvaFileStream::Init(const char *name, const param_list *, u32 flags) {
  // Tested before the flags, so a null name succeeds even with the scrambled flag set.
  if (!name) return STREAM_OK;
  if (flags & STREAM_INIT_SCRAMBLED) return STREAM_E_INVALID_ARG;
  return SetNameAndOptions(name, nullptr);
}

i64 CSvaFileStream::Request(u32 op, u32 a, u32 b, u32 c, std::string *error_text) {
  if (error_text) error_text->clear();
  // A closed connection fails at once with 9013 instead of waiting out the timeout.
  if (!connection_ || connection_->IsClosed()) {
    last_error = SVA_STREAM_E_CLOSED;
    if (error_text) *error_text = translate_ids(kClosedText);
    return -1;
  }
  u32 words[kRequestSize / 4] = {kRequestSize, kRequestMessage, 0, CLIENT_ID_DAEMON, 0, 0,
                                 op, a, b, c};
  DaemonReq *reply =
      connection_->Transact(reinterpret_cast<IpcMessageHeader *>(words), timeout_ms_);
  if (!reply) {
    // A missing reply has two causes, and only the state of the connection tells them apart.
    last_error = connection_->IsClosed() ? SVA_STREAM_E_CLOSED : SVA_STREAM_E_TIMEOUT;
    if (error_text)
      *error_text = translate_ids(last_error == SVA_STREAM_E_CLOSED ? kClosedText : kTimeoutText);
    return -1;
  }
  i64 result = -1;
  const IpcMessageHeader *msg = reply->Message();
  // 40 bytes cover words 0 to 9, so this size check has to precede the reads of words 6 to 9
  // below.
  if (msg && msg->id == kReplyMessage && msg->size >= kRequestSize) {
    const u32 error = ipc_msg_word(msg, 6);
    if (error != 0) {
      // Copied before the reply goes.
      const char *text = ipc_msg_word(msg, 9) ? ipc_msg_get_string(msg, ipc_msg_word(msg, 9)) : nullptr;
      // An error without a text leaves *error_text empty from the clear at the top, and Remove
      // then logs "?" as the reason.
      if (error_text && text) *error_text = text;
      last_error = error;
    } else {
      // The high word is widened before the shift, since shifting a 32-bit value by 32 is
      // undefined.
      result = static_cast<i64>(u64{ipc_msg_word(msg, 8)} << 32 | ipc_msg_word(msg, 7));
    }
  }
  reply->Unref();
  return result;
}

int CSvaFileStream::Truncate() {
  if (Request(SVA_FILE_TRUNCATE, 0, 0, 0, nullptr) != 0) {
    // Open takes the reason for its event from the thread's last error, so the code has to be
    // stored there as well as in last_error.
    qor_lasterr_set(kEngineResultKind, static_cast<int>(last_error));
    return -1;
  }
  return 0;
}

int CSvaFileStream::Open(u32 mode) {
  // Runs before anything is stored or sent, so a refused mode leaves the earlier open_mode_ in
  // force.
  if (mode & kRefusedModes) return STREAM_E_INVALID_ARG;
  open_mode_ = mode;
  if ((mode & kTruncateMode) && Truncate() != 0) {
    EventLogArg file("File", name_or(name_, "???"));
    EventLogArg reason("Reason", qor_lasterr_text());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kTruncateFailedEvent, &file, &reason);
    return SVA_STREAM_E_TRUNCATE;
  }
  if (rewind_pending_) {
    if (Seek(0, 0) == -1) return SVA_STREAM_E_REWIND;
    // Cleared only after the seek succeeded, so an Open that failed with 7008 tries the rewind
    // again next time.
    rewind_pending_ = false;
  }
  return STREAM_OK;
}

int CSvaFileStream::Close() {
  // Reads and writes at offset -1 send no position, so without this flag a reopened stream would
  // go on from where the last use ended.
  rewind_pending_ = true;
  return STREAM_OK;
}

i64 CSvaFileStream::Seek(i64 offset, int whence) {
  const u64 value = static_cast<u64>(offset);
  // The offset travels as two 32-bit halves, low first, and only the low byte of the origin is
  // sent.
  return Request(SVA_FILE_SEEK, static_cast<u32>(value), static_cast<u32>(value >> 32),
                 static_cast<u32>(whence) & 0xFF, nullptr);
}

i64 CSvaFileStream::GetSize() { return Request(SVA_FILE_SIZE, 0, 0, 0, nullptr); }

// Read and write: chunks of at most the slot, each answered with the bytes
// moved; the data is copied only within the chunk asked for.
i64 CSvaFileStream::Transfer(SvaFileOp op, u8 *buf, u64 len) {
  void *slot = nullptr;
  u32 slot_size = 0;
  const u32 slot_offset = worker_->GetShmSlot(&slot, &slot_size);
  if (len == 0) return 0;
  u64 done = 0;
  while (done < len) {
    // With a 4096-byte slot, 10240 bytes go as chunks of 4096, 4096 and 2048.
    const u32 chunk = static_cast<u32>(len - done < slot_size ? len - done : slot_size);
    // The data must lie in the slot before the request names it; for a read the copy comes after
    // the reply.
    if (op == SVA_FILE_WRITE) memcpy(slot, buf + done, chunk);
    const i64 moved = Request(op, chunk, slot_offset, 0, nullptr);
    if (moved < 0) return -1;
    // The total returned can therefore be smaller than len, for writes too, and callers have to
    // compare it.
    if (moved == 0) break;
    if (static_cast<u64>(moved) > chunk) {
      last_error = STREAM_E_READ;
      return -1;
    }
    if (op == SVA_FILE_READ) memcpy(buf + done, slot, static_cast<size_t>(moved));
    // Advances by what was moved, not by the chunk: 8192 bytes asked of a 5000-byte file give
    // 4096, then 904, then a request for the remaining 3192 that is answered 0, so 5000 is
    // returned.
    done += static_cast<u64>(moved);
  }
  return static_cast<i64>(done);
}

i64 CSvaFileStream::Read(i64 offset, void *buf, u64 len) {
  if (!(open_mode_ & STREAM_MODE_READ)) {
    last_error = SVA_STREAM_E_NOT_READABLE;
    return -1;
  }
  // Offset -1 means the current position and saves the extra seek request.
  if (offset != -1 && Seek(offset, 0) == -1) return -1;
  return Transfer(SVA_FILE_READ, static_cast<u8 *>(buf), len);
}

i64 CSvaFileStream::Write(i64 offset, const void *data, u64 len) {
  if (!(open_mode_ & STREAM_MODE_WRITE)) {
    last_error = SVA_STREAM_E_NOT_WRITABLE;
    return -1;
  }
  if (offset != -1 && Seek(offset, 0) == -1) return -1;
  // Dropping const is sound because Transfer only reads from buf when the operation is a write.
  return Transfer(SVA_FILE_WRITE, static_cast<u8 *>(const_cast<void *>(data)), len);
}

int CSvaFileStream::SetMetadata(const void *records, u64) {
  return records ? STREAM_OK : STREAM_E_INVALID_ARG;
}

int CSvaFileStream::Remove(u32) {
  if (!name_) {
    qor_lasterr_set_code(kNoNameError);
    return -1;
  }
  // The result is not looked at: the remove request goes out even after a failed truncation, and
  // its outcome alone decides.
  Truncate();
  std::string text;
  if (Request(SVA_FILE_REMOVE, 0, 0, 0, &text) != 0) {
    EventLogArg file("File", name_);
    EventLogArg reason("Reason", text.empty() ? "?" : text.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kRemoveFailedEvent, &file, &reason);
    return -1;
  }
  return 0;
}

int CSvaFileStream::Delete(u32 flags) {
  if (Remove(flags) == 0) return STREAM_OK;
  // last_error can still be 0 here, because Remove on an unnamed stream sets only the thread's
  // last error; 7013 then keeps the failure from looking like STREAM_OK.
  return last_error ? static_cast<int>(last_error) : SVA_STREAM_E_DELETE;
}

void sva_response_request(DaemonReq *request) {
  DaemonCon *con = request->Con();
  if (!con) return;
  if (request->Length() < kRequestSize) return con->DropReply(DaemonCon::DroppedReply::kShort);
  // This reference is for the waiting Request, which drops it when it has read the reply; the
  // reading thread still drops its own.
  request->Ref();
  con->DeliverReply(request);
}
