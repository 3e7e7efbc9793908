// A scan request over a connection of its own, for callers without one.
#include <unistd.h>

#include "ipc/daemon_discovery.h"
#include "ipc/ipc_unpack.h"
#include "ipc/loop_socket.h"

namespace {
constexpr int kTries = 6;
}  // namespace

int ipc_scan_once(u32 sender, const char *name, u32 request_class, int fd, const char *file_name,
                  const char *target, const char *arg, u32 w10, u64 w11, u32 w16, int flag,
                  ipc_scan_outputs *out) {
  *out = ipc_scan_outputs{500, nullptr, 1, {}};
  SLoopSocket *connection = daemon_connect_sync(kTries, 1);
  if (!connection) {
    // The descriptor was handed over to be closed once sent.
    if (fd != -1 && (fd & LOOP_SOCKET_FD_CLOSE)) close(fd & ~LOOP_SOCKET_FD_CLOSE);
    return flag == 0 ? 1 : 0;
  }
  const int result = ipc_scan(connection, sender, name, request_class, fd, file_name, target, arg,
                              w10, w11, w16, out);
  connection->Unref();
  return result;
}
