// The scanner's own client connection.
#include "daemon/dispatch/self_connection.h"

#include <cstdlib>

#include "daemon/core/daemon_con.h"
#include "ipc/daemon_discovery.h"

namespace {

// Opens, drains and closes the one connection kept in daemon_self; the read callback releases each
// message it takes from the buffer and returns once none is left or the socket has closed.
void on_read(LoopSocket *socket, long, void *) {
  while (!socket->IsClosed()) {
    IpcMessageHeader *msg = ipc_read_message(socket->ReadBuffer());
    if (!msg) break;
    ipc_msg_release(msg);
  }
}

}  // namespace

void daemon_self_attach(long fd) {
  LoopSocket *socket = new ELoopSocket(fd, LOOP_SOCKET_CONNECTED);
  socket->Start(on_read, nullptr);
  daemon_self = socket;
}

int daemon_self_open() {
  const int fd = daemon_connect(3, 1);
  if (fd < 0) return -1;
  daemon_self_attach(fd);
  return 0;
}

void daemon_self_close() {
  LoopSocket *socket = daemon_self;
  if (!socket) return;
  // Cleared before the socket is closed, so a repeated call returns early and code run by the
  // close no longer finds it.
  daemon_self = nullptr;
  socket->CloseFd();
  socket->Unref();
}
