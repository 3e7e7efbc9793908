// Request 2048: one JSON-RPC call handed to the configuration engine and its
// answer sent back. Only privileged clients may call writing methods.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/core/daemon_con.h"
#include "daemon/stats/security_status.h"
#include "daemon/rpc/rpc_access.h"
#include "daemon/rpc/rpc_requests.h"
#include "ipc/config_rpc.h"
#include "platform/event_log_args.h"
#include "platform/wipe.h"

namespace {

// Answers one JSON-RPC call in steps: the text and cookie are taken from the message, the method
// is checked against the client's access level, the engine runs it, and the answer is masked
// unless the client may see secrets. A failure in these steps sends an error reply and ends the
// call.
constexpr u32 kJsonRpcType = 2048;
constexpr u32 kRefusedEvent = 0x1510007B;
constexpr u32 kReplyHeaderSize = 32;
constexpr u32 kStatusAnnounceFlags = 7;

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const EventLogArgBase &reason) {
  daemon_reply_error(con, msg, kRefusedEvent, &reason, nullptr);
}

}  // namespace

// A missing connection or an unknown kind yields false, so in doubt the answer is masked.
bool rpc_client_sees_secrets(DaemonCon *con) {
  if (!con) return false;
  if (con->AccessLevel() != 0) return true;
  const ClientKind *kind = con->Kind();
  return kind && kind->own_user;
}

void jsonrpc_request(DaemonCon *con, const IpcMessageHeader *msg) {
  const EventLogArg malformed("Reason", "JSONRPC");
  u32 cookie = 0;
  u32 text_offset = 0;
  const char *text = nullptr;
  if (msg->size < kReplyHeaderSize || !daemon_msg_word(msg, 6, &cookie) ||
      !daemon_msg_word(msg, 7, &text_offset) ||
      !(text = daemon_msg_string(msg, text_offset))) {
    refuse(con, msg, malformed);
    return;
  }
  const u32 access_class = rpc_method_access_class(text);
  const bool write = access_class == RPC_CLASS_VALUES_SET || access_class == RPC_CLASS_SET_TO_DEFAULT;
  // A null connection counts as level 0 and is held to the reading methods.
  const int level = con ? con->AccessLevel() : 0;
  if (level == 0 && !rpc_request_is_read_only(text)) {
    refuse(con, msg, EventLogArgErrno("Reason", EPERM));
    return;
  }
  char *answer = nullptr;
  if (confeng_request(text, &answer, 0) != 0 || !answer) {
    free_wiped(answer);
    refuse(con, msg, malformed);
    return;
  }
  if (!rpc_client_sees_secrets(con)) {
    char *masked = settings_mask_secrets(answer);
    free_wiped(answer);
    answer = masked;
    // Without a masked copy nothing of the answer is sent; the client gets the refusal instead.
    if (!answer) {
      refuse(con, msg, malformed);
      return;
    }
  }
  // Eight words make 32 bytes, the value of both the first word and the last; the cookie returns
  // in word 6, where the request carried it.
  u32 header[8] = {kReplyHeaderSize, kJsonRpcType, msg->sender_value, 0, 0, 0, cookie,
                   kReplyHeaderSize};
  daemon_send_string(con, kJsonRpcType, msg->sender_value, header, answer);
  free_wiped(answer);
  // Reached only after the engine accepted the write and the reply was handed over.
  if (write) security_status_update(kStatusAnnounceFlags, con);
}
