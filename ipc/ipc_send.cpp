// Sending frames: completing the header, appending the sender's name last,
// and queueing header and payload on a loop socket in one piece.
#include <cstdlib>
#include <cstring>

#include "ipc/ipc_builder.h"
#include "ipc/ipc_message.h"
#include "ipc/loop_socket.h"
#include "platform/oom.h"

// Takes over the payload and frees it, and completes the caller's header in place, so the same
// header cannot be sent again without resetting its size word.
void ipc_send_message(LoopSocket *socket, u32 id, u32 component_id, const char *name,
                      u32 sender_value, u32 *header, buffer *payload, int fd) {
  if (!socket) abort();
  if (!payload && !(payload = BufferNew(0))) qor_out_of_memory();
  IpcMessageHeader fallback{IPC_HEADER_SIZE, id, sender_value, component_id, 0, 0};
  u32 *words = header ? header : reinterpret_cast<u32 *>(&fallback);

  // Must be read before words[0] becomes the total. With a 28-byte header, 10 payload bytes and
  // the name "scache", the name's offset is 38 and the total 45.
  const u32 header_size = words[0];
  words[4] = ipc_payload_add_string(header_size, payload, name);
  if (component_id) words[3] = component_id;
  // Measured after the name is appended, or the size would leave it out.
  const size_t payload_len = BufferLength(payload);
  words[0] = header_size + static_cast<u32>(payload_len);
  if (fd != -1) words[1] |= IPC_MSG_FD_FLAG;
  socket->Send(words, header_size, BufferData(payload), payload_len, fd);
  BufferFree(payload);
}

void ipc_send(LoopSocket *socket, u32 id, u32 component_id, const char *name, u32 *header,
              buffer *payload, int fd) {
  // The sender value 0 matters just for the default header; a caller's header keeps its own.
  ipc_send_message(socket, id, component_id, name, 0, header, payload, fd);
}

int ipc_send_id1_check(SLoopSocket *socket, u32 component_id, const char *name) {
  ipc_send(socket, IPC_MSG_CHECK, component_id, name, nullptr, nullptr, -1);
  IpcMessageHeader *reply = socket->ReceiveMessage(-1);
  // The closed-connection message has another id, so it counts as a mismatch too.
  const int mismatch = reply->id == IPC_MSG_CHECK ? 0 : 1;
  free(reply);
  return mismatch;
}

void ipc_send_mgmt_command(LoopSocket *socket, u32 component_id, const char *name, u32 sender_value,
                           const char *text) {
  // 28 bytes are the standard 24 and one word for the text's offset.
  IpcBuilder b(IPC_MSG_MGMT_COMMAND, 28);
  b.Word(2, sender_value).String(6, text).Send(socket, component_id, name);
}
