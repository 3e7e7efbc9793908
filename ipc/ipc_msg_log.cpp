// Error payloads of received messages: the peer's event record goes to the
// process event log as it is.
#include <cstdlib>

#include "ipc/ipc_message.h"
#include "platform/event_log.h"

void ipc_msg_log_error(const IpcMessageHeader *msg) {
  if (!msg || msg->error_offset == 0 || msg->error_offset >= msg->size) return;
  event_log_write_record(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR,
                         reinterpret_cast<const char *>(msg) + msg->error_offset,
                         msg->size - msg->error_offset);
}

void ipc_msg_release(IpcMessageHeader *msg) {
  ipc_msg_log_error(msg);
  free(msg);
}
