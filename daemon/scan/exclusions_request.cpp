// Request 85 ISPATHEXCLUDED: whether the engine excludes a client's path.
#include "daemon/core/daemon_con.h"
#include "daemon/core/door_events.h"
#include "daemon/scan/exclusions.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr u32 kRequestType = 85;
// Also the shortest request accepted: word 6, the path's offset, fills bytes 24 to 27.
constexpr u32 kReplySize = 28;
constexpr u32 kMalformedEvent = 0x1510007B;

void reply_malformed(DaemonCon *con, const IpcMessageHeader *msg) {
  EventLogArg reason("Reason", "ISPATHEXCLUDED");
  // Only the event depends on door_event_due; the client gets its error reply either way.
  if (door_event_due(con, "ISPATHEXCLUDED"))
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kMalformedEvent, &reason);
  daemon_reply_error(con, msg, kMalformedEvent, &reason, nullptr);
}

}  // namespace

void handle_is_path_excluded(DaemonCon *con, const IpcMessageHeader *msg) {
  u32 offset = 0;
  if (msg->size < kReplySize || !daemon_msg_word(msg, 6, &offset)) {
    reply_malformed(con, msg);
    return;
  }
  // Offset 0, or one past the message, names no path: not excluded.
  const char *path = nullptr;
  if (offset != 0 && offset < msg->size) {
    // Null for a text that does not end inside the message and for an offset that points into the
    // header.
    path = daemon_msg_string(msg, offset);
    if (!path) {
      reply_malformed(con, msg);
      return;
    }
  }
  u32 header[7] = {kReplySize, kRequestType, msg->sender_value, 0, 0, 0, 0};
  // A path left null above gives false here, so a request without a path gets an ordinary reply
  // with 0.
  header[6] = is_path_excluded(path) ? 1 : 0;  // byte 24, host order
  daemon_send_string(con, kRequestType, msg->sender_value, header, nullptr);
}
