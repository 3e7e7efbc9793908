// Receiving frames: whole messages cut out of a socket's read buffer, the
// synchronous receive with its local messages, and the select-set variant.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ipc/ipc_message.h"
#include "ipc/loop_socket.h"
#include "platform/event_log.h"
#include "platform/event_record.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/proc_utils.h"

namespace {

constexpr u32 kConnClosedEvent = 0x1410001A;
constexpr u32 kTimedOutEvent = 0x1410000F;
constexpr u32 kWaitFailedEvent = 0x151000E3;

// The errno of a failed wait: the layer stores it as the last error (the
// system's errno may be another call's by then).
int wait_errno() {
  const u64 last = qor_lasterr_get();
  return qor_lasterr_kind_of(last) == QOR_KIND_ERRNO ? qor_lasterr_code_of(last) : errno;
}

// Cuts the first whole message out of the buffer. A size word outside the
// frame bounds sets *corrupt: the stream can no longer be cut into frames, so
// the bytes behind the word are dropped and the buffer is marked at its end.
IpcMessageHeader *cut_message(buffer *read_buffer, bool *corrupt) {
  *corrupt = false;
  const size_t buffered = BufferLength(read_buffer);
  if (buffered < 8) return nullptr;
  u32 size;
  memcpy(&size, BufferData(read_buffer), sizeof size);
  if (size < IPC_FRAME_MIN || size > IPC_FRAME_MAX) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_CORRUPTED);
    BufferClear(read_buffer);
    BufferSetEof(read_buffer);
    *corrupt = true;
    return nullptr;
  }
  if (buffered < size) return nullptr;
  void *msg = memdup_or_abort(BufferData(read_buffer), size);
  BufferConsume(read_buffer, size, LOOP_SOCKET_COMPACT);
  return static_cast<IpcMessageHeader *>(msg);
}

}  // namespace

IpcMessageHeader *ipc_read_message(buffer *read_buffer) {
  bool corrupt;
  return cut_message(read_buffer, &corrupt);
}

IpcMessageHeader *ipc_socket_read_message(LoopSocket *socket) {
  bool corrupt;
  IpcMessageHeader *msg = cut_message(socket->ReadBuffer(), &corrupt);
  // Nothing more is read from a stream that lost its framing: the peer sees
  // the connection closed, as the owner does.
  if (corrupt) socket->CloseFd();
  return msg;
}

IpcMessageHeader *ipc_local_message(u32 id, int errno_value) {
  buffer *record;
  switch (id) {
    case IPC_MSG_LOCAL_CLOSED:
      record = event_log_build_record(log_zorvs_s.app_id, EVENT_SEVERITY_ERROR, kConnClosedEvent);
      break;
    case IPC_MSG_LOCAL_TIMEOUT:
      record = event_log_build_record(log_zorvs_s.app_id, EVENT_SEVERITY_ERROR, kTimedOutEvent);
      break;
    default: {
      EventLogArgErrno reason("Reason", errno_value);
      record = event_log_build_record(log_zorvs_s.app_id, EVENT_SEVERITY_ERROR, kWaitFailedEvent,
                                      &reason);
      break;
    }
  }
  if (!record) qor_out_of_memory();
  const size_t length = BufferLength(record);
  auto *msg = static_cast<IpcMessageHeader *>(calloc(1, IPC_HEADER_SIZE + length));
  if (!msg) qor_out_of_memory();
  *msg = IpcMessageHeader{static_cast<u32>(IPC_HEADER_SIZE + length),
                          id,
                          id == IPC_MSG_LOCAL_CLOSED ? 0xFFFFFFFFu : 0u,
                          0,
                          0,
                          IPC_HEADER_SIZE};
  memcpy(reinterpret_cast<char *>(msg) + IPC_HEADER_SIZE, BufferData(record), length);
  BufferFree(record);
  return msg;
}

IpcMessageHeader *SLoopSocket::ReceiveMessage(int timeout_ms) {
  for (;;) {
    if (IpcMessageHeader *msg = ipc_socket_read_message(this)) return msg;
    if (IsClosed()) return ipc_local_message(IPC_MSG_LOCAL_CLOSED, 0);
    const int ready = WaitAndRead(timeout_ms);
    if (ready > 0) continue;
    if (ready == 0) return ipc_local_message(IPC_MSG_LOCAL_TIMEOUT, 0);
    const int err = wait_errno();
    if (err != EINTR) return ipc_local_message(IPC_MSG_LOCAL_WAIT_FAILED, err);
  }
}

IpcMessageHeader *ipc_receive_after_select(SLoopSocket *socket, qor_select_set *set) {
  if (!socket) return nullptr;
  const int did_read = socket->HandleSelect(set);
  IpcMessageHeader *msg = ipc_socket_read_message(socket);
  if (msg || !did_read) return msg;
  return socket->IsClosed() ? ipc_local_message(IPC_MSG_LOCAL_CLOSED, 0) : nullptr;
}
