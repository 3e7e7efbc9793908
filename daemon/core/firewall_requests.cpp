// Requests of the packet-filter and device-control agents. Only the log
// forwarding and the process-path answer do work here; the other requests
// are refused at once, so an agent learns that the feature is not served.
#include "daemon/core/core_requests.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/door_events.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/oom.h"

namespace {

constexpr u32 kRefusedEvent = 0x1510007B;
constexpr u32 kDeviceControlLog = 9;
constexpr u32 kProcPathType = 53;
constexpr u32 kProcPathHeaderSize = 28;

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const char *name) {
  const EventLogArg reason("Reason", name);
  daemon_reply_error(con, msg, kRefusedEvent, &reason, nullptr);
}

// A malformed request is also worth an event: its sender is broken.
void refuse_malformed(DaemonCon *con, const IpcMessageHeader *msg, const char *name) {
  const EventLogArg reason("Reason", name);
  if (door_event_due(con, name))
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kRefusedEvent, &reason);
  daemon_reply_error(con, msg, kRefusedEvent, &reason, nullptr);
}

}  // namespace

void (*pass_log_sink)(unsigned slot, const void *body, unsigned length) = nullptr;

void pass_log_request(DaemonCon *con, const IpcMessageHeader *msg) {
  u32 log = 0;
  u32 offset = 0;
  if (!daemon_msg_word(msg, 6, &log) || !daemon_msg_word(msg, 7, &offset)) {
    refuse_malformed(con, msg, "PASS_LOG");
    return;
  }
  if (log != kDeviceControlLog) return;
  // The record runs from offset to the end of the message (an offset at the
  // end gives an empty one).
  if (offset > msg->size) {
    refuse_malformed(con, msg, "PASS_LOG");
    return;
  }
  if (const auto sink = pass_log_sink)
    sink(kDeviceControlLog, reinterpret_cast<const u8 *>(msg) + offset, msg->size - offset);
}

void pfw_proc_path_request(DaemonCon *con, const IpcMessageHeader *msg) {
  u32 at = 0;
  if (!daemon_msg_word(msg, 6, &at) || u64{at} + 4 > msg->size) {
    refuse_malformed(con, msg, "PFW_PROC_PATH");
    return;
  }
  // No process-path lookup exists here: "not known" and an empty path
  // behind the echoed process reference.
  const u8 known = 0;
  buffer *body = BufferNew(8);
  if (!body || !BufferAppend(body, &known, 1) ||
      !BufferAppend(body, reinterpret_cast<const u8 *>(msg) + at, 4) ||
      !BufferAppendStringZ(body, ""))
    qor_out_of_memory();
  u32 header[7] = {kProcPathHeaderSize, kProcPathType, msg->sender_value, 0, 0, 0,
                   kProcPathHeaderSize};
  daemon_send_buffer(con, kProcPathType, msg->sender_value, header, body);
  BufferFree(body);
}

void pfw_log_record_request() {}

void ifchange_notify_request(DaemonCon *con, const IpcMessageHeader *msg) {
  refuse(con, msg, "IFCHANGE_NOTIFY");
}

void pfw_app_traffic_request(DaemonCon *con, const IpcMessageHeader *msg) {
  refuse(con, msg, "PFW_APP_TRAFFIC");
}

void pfw_app_traffic_timeout_request(DaemonCon *con, const IpcMessageHeader *msg) {
  refuse(con, msg, "PFW_APP_TRAFFIC_TIMEOUT");
}

void pfw_netmon_report_request(DaemonCon *con, const IpcMessageHeader *msg) {
  refuse(con, msg, "PFW_NETMON_REPORT");
}

void pfw_netmon_request_request(DaemonCon *con, const IpcMessageHeader *msg) {
  refuse(con, msg, "PFW_NETMON_REQUEST");
}
