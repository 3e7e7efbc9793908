// The synchronous request: send on a connection of the caller's or a new
// one, then wait for the reply with the expected id.
#include <unistd.h>

#include <cstdlib>

#include "ipc/daemon_discovery.h"
#include "ipc/loop_socket.h"

int ipc_wait_reply(SLoopSocket *socket, u32 reply_id, IpcMessageHeader **reply_out) {
  if (!reply_out || *reply_out) return 0;
  for (;;) {
    IpcMessageHeader *m = socket->ReceiveMessage(-1);
    if (m->error_offset != 0) {
      ipc_msg_log_error(m);
      free(m);
      *reply_out = nullptr;
      return 1;
    }
    if (m->id == reply_id) {
      *reply_out = m;
      return 0;
    }
    free(m);
  }
}

int ipc_request(u32 component_id, const char *name, u32 id, u32 *header, buffer *payload,
                u32 reply_id, IpcMessageHeader **reply_out, SLoopSocket *connection, int fd) {
  SLoopSocket *own = nullptr;
  if (!connection) {
    own = daemon_connect_sync(6, 1);
    if (!own) {
      // Nothing was sent: what the request would have consumed goes here.
      BufferFree(payload);
      if (fd != -1 && (fd & LOOP_SOCKET_FD_CLOSE)) close(fd & ~LOOP_SOCKET_FD_CLOSE);
      return 1;
    }
    connection = own;
  }
  IpcMessageHeader fallback{IPC_HEADER_SIZE, id, static_cast<u32>(getpid()), component_id, 0, 0};
  ipc_send(connection, id, component_id, name, header ? header : reinterpret_cast<u32 *>(&fallback),
           payload, fd);
  connection->Flush();
  const int result = ipc_wait_reply(connection, reply_id, reply_out);
  if (own) own->Unref();
  return result;
}
