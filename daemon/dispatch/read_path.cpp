// Reading client connections on the run-loop thread: framing, requests,
// the requests served at once, routing to the queue, and closing.
#include "daemon/dispatch/read_path.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "daemon/core/daemon_con.h"
#include "daemon/dispatch/dispatch.h"
#include "daemon/dispatch/request_table.h"
#include "daemon/dispatch/resource_table.h"
#include "daemon/scan/config_snapshot.h"
#include "daemon/scan/scan_request.h"
#include "ipc/ipc_catalogue.h"
#include "platform/event_log.h"
#include "platform/qor_time.h"

namespace {

constexpr u32 kEventBadRequest = 0x1510007B;
constexpr u32 kDetachedScanMinLength = 92;
constexpr u32 kDetachedScanBit = 0x1000;

const u32 kOnAccessIds[] = {0x2000102, 0x2000107, 0x2000110, CLIENT_ID_FAC};

// Closed connections whose last reference the read path still holds; run-loop
// thread only.
std::vector<DaemonCon *> closed_connections;

u32 header_word(const buffer *input, unsigned n) {
  u32 word;
  memcpy(&word, BufferData(input) + 4 * n, sizeof word);
  return word;
}

// On-access scans are first offered to the scan handler here, so that an
// answer from its caches does not wait behind queued work.
bool scanned_inline(DaemonReq *request) {
  static ConfigSnapshot snapshot;
  snapshot.Refresh();
  const int taken = handle_scan_request(-1, request, 1, nullptr, &snapshot);
  snapshot.Clear();
  return taken != 0;
}

void handle_message(CRQueue *queue, DaemonCon *con, const char *bytes, u32 length) {
  auto *request = new DaemonReq(con, bytes, length, nullptr, nullptr, 0, daemon_next_sequence(), 0);
  u32 type_word;
  memcpy(&type_word, bytes + 4, sizeof type_word);
  if (type_word & IPC_MSG_FD_FLAG) {
    const int fd = con->TakeReceivedFd();
    if (fd < 0 && resource_event_due("NOFD", con->Identity().uid)) {
      EventLogArg reason("Reason", "NOFD");
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventBadRequest, &reason);
    }
    request->SetFd(fd);
  }
  if (daemon_identify_client(con, request->Message()) != 0) {
    request->Unref();
    return;
  }
  daemon_hold_to_kind(con, request);
  if (!dispatch_fields_admitted(request) || dispatch_on_loop_thread(request)) {
    request->Unref();
    return;
  }
  const IpcMessageHeader *msg = request->Message();
  bool detached = false;
  if (request->Type() == IPC_MSG_SCAN && request_from_onaccess(msg)) {
    if (scanned_inline(request)) {
      request->Unref();
      return;
    }
    detached = request_is_detached_scan(msg);
    if (detached) request->Detach();
  }
  const bool bounded = resource_bounded_client(con);
  if (bounded) request->SetBoundedUser(con->Identity().uid);
  if (con->memory_charged) request->ChargeMemory(con->Identity().uid);
  const RequestRoute route = request_route(msg, detached, !bounded);
  queue->Enqueue(request, route.list, false);
}

// A length outside the frame's bounds ends the connection: its input is
// marked ended as if the peer had closed it.
void refuse_length(DaemonCon *con, u32 length, u32 type) {
  if (resource_event_due("BIG", con->Identity().uid)) {
    char text[64];
    snprintf(text, sizeof text, "BIG %u %u", length, type);
    EventLogArg reason("Reason", text);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEventBadRequest, &reason);
  }
  BufferSetEof(con->ReadBuffer());
}

// A peer that passed more descriptors than any of its messages took.
void report_descriptor_flood(DaemonCon *con) {
  if (resource_event_due("FDS", con->Identity().uid)) {
    EventLogArg reason("Reason", "FDS");
    EventLogArg count("Param", static_cast<u32>(resource_bound(Resource::kPassedFds)));
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEventBadRequest, &reason,
                    &count);
  }
  con->CloseReceivedFds();
}

// Notes when the unfinished frame at the front of con's input began: the
// time of the read that left it there, unless a frame was already waiting
// for its end and none finished since.
void note_frame_start(DaemonCon *con, bool finished_one) {
  if (!con->memory_charged) return;
  if (BufferLength(con->ReadBuffer()) == 0) {
    con->frame_started_ms = 0;
  } else if (finished_one || con->frame_started_ms == 0) {
    con->frame_started_ms = qor_clock_ms();
  }
}

}  // namespace

bool request_from_onaccess(const IpcMessageHeader *msg) {
  for (u32 id : kOnAccessIds)
    if (msg->component_id == id) return true;
  return false;
}

bool request_is_detached_scan(const IpcMessageHeader *msg) {
  u32 word6 = 0;
  return msg->size >= kDetachedScanMinLength && daemon_msg_word(msg, 6, &word6) &&
         (word6 & kDetachedScanBit) != 0;
}

RequestRoute request_route(const IpcMessageHeader *msg, bool detached, bool fast_allowed) {
  if (!fast_allowed) return {0};
  const RequestRow *row = request_row(msg->id);
  if (row && row->runs_on == RunsOn::kFastWorker) return {1};
  if (request_from_onaccess(msg)) return {detached ? 0u : 1u};
  return {0};
}

void crqueue_on_accept(CRQueue *queue, long fd) {
  crqueue_release_closed();
  DaemonCon *con = DaemonCon::Create(fd);
  if (!con) return;
  const uid_t peer = con->Identity().uid;
  con->Ref();
  if (queue->AddConnection(con, peer, peer_administers_scanner(peer)))
    resource_bound_connection(queue, con);
  con->Unref();
  queue->StartTicks(kResourceCheckIntervalMs, crqueue_on_tick);
}

void crqueue_on_tick(CRQueue *queue) {
  crqueue_release_closed();
  resource_check_tick(queue);
}

bool peer_administers_scanner(uid_t uid) {
  // The appliance's agents run as root, as the configured user or as the
  // scanner's own user.
  return uid == 0 || static_cast<i32>(uid) == daemon_configured_uid() || uid == getuid() ||
         uid == geteuid();
}

void crqueue_on_read(CRQueue *queue, LoopSocket *connection) {
  crqueue_release_closed();
  auto *con = static_cast<DaemonCon *>(connection);
  buffer *input = connection->ReadBuffer();
  const u32 max_length = resource_frame_max(con);
  bool finished_one = false;
  while (!BufferIsEof(input) && BufferLength(input) >= 4) {
    const u32 length = header_word(input, 0);
    if (length < IPC_HEADER_SIZE || length > max_length) {
      refuse_length(con, length, BufferLength(input) >= 8 ? header_word(input, 1) : 0);
      break;
    }
    if (BufferLength(input) < length) break;
    handle_message(queue, con, BufferData(input), length);
    BufferConsume(input, length, LOOP_SOCKET_COMPACT);
    finished_one = true;
  }
  // A descriptor rides on the bytes of its message or of the one before:
  // with no part of a message left, those still queued at the next such
  // point belong to messages that took none.
  if (BufferLength(input) == 0) {
    connection->CloseUnclaimedFds();
    connection->ReleaseReadStorage();
  }
  if (!connection->IsClosed()) {
    note_frame_start(con, finished_one);
    resource_check_unsent(queue, con);
    resource_check_memory(queue, con);
    return;
  }
  resource_release_connection(con);
  if (connection->ReceivedFdsOverflowed()) report_descriptor_flood(con);
  if (connection->WriteLimitReached()) resource_report_closed(con);
  con->RunCloseCallbacks(queue);
  con->Ref();
  queue->RemoveConnection(connection);
  // Stops the watch here, on the loop's thread, once the queue no longer
  // switches its reading: the last reference may go on a worker that
  // releases the connection's last request.
  connection->CloseFd();
  // The loop may still report the socket writable in this pass.
  closed_connections.push_back(con);
}

void crqueue_release_closed() {
  std::vector<DaemonCon *> closed;
  closed.swap(closed_connections);
  for (DaemonCon *con : closed) con->Unref();
}
