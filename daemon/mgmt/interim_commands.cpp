// Interim command processing: the text is echoed to the listeners, then
// every document fails as one that cannot be read (event 0x15100080 and the
// error reply with "Reason" "MDM").
#include "daemon/core/daemon_reply.h"
#include "daemon/mgmt/mdm_listener.h"
#include "daemon/mgmt/mdm_requests.h"
#include "daemon/mgmt/mdm_send.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr u32 kUnreadableDocumentEvent = 0x15100080;
constexpr u32 kErrorReplyEvent = 0x1510007B;

}  // namespace

void mdm_process_commands(const char *text, DaemonCon *con, const IpcMessageHeader *msg) {
  mdm_listener_echo(text, msg->sender_value, MDM_ECHO_RECEIVED, msg->component_id);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kUnreadableDocumentEvent);
  const EventLogArg reason("Reason", "MDM");
  daemon_reply_error(con, msg, kErrorReplyEvent, &reason, nullptr);
}
