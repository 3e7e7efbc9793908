// Connecting to the daemon's socket: tries one second apart, the peer
// check, the connection's time-outs, and the events of a failed connect.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ipc/daemon_discovery.h"
#include "ipc/loop_socket.h"
#include "platform/event_log.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/qor_socket.h"
#include "platform/strformat.h"

int agent_timeout = 0;

namespace {

constexpr u32 kNoAddressEvent = 0x15100031;
constexpr u32 kConnectFailedEvent = 0x1510002D;
constexpr size_t kUnixPathMax = 108;

int get_flags(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) abort();
  return flags;
}

void set_flags(int fd, int flags) {
  if (fcntl(fd, F_SETFL, flags) != 0) abort();
}

bool connect_once(int fd, const _qor_sockaddr_t_ *addr) {
  if (agent_timeout <= 0) return qor_socket_connect(fd, addr) == 0;
  const int flags = get_flags(fd);
  set_flags(fd, flags | O_NONBLOCK);
  const bool connected = qor_socket_connect(fd, addr) == 0;
  set_flags(fd, flags);
  if (!connected) return false;
  const timeval limit{agent_timeout, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    abort();
  return true;
}

// The daemon runs as root; after a restart its abstract name may have been
// taken by any local user, so only root or the block's creator is trusted.
bool peer_trusted(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    return false;
  }
  if (peer.uid == 0 || (peer.pid > 0 && peer.pid == daemon_block_creator())) return true;
  qor_lasterr_set(QOR_KIND_ERRNO, EACCES);
  return false;
}

// Closes without touching the last error of the failure being reported.
void close_quietly(int fd) {
  if (fd != -1) close(fd);
}

}  // namespace

int daemon_connect_try(int tries, const char **address_out) {
  int left = tries > 0 ? tries : 1;
  _qor_sockaddr_t_ *addr = nullptr;
  int fd = -1;
  for (;;) {
    if (!addr) {
      if (const char *block = daemon_address_from_shm(nullptr)) {
        addr = qor_sockaddr_create_unix(block);
        if (!addr) qor_out_of_memory();
        if (address_out) *address_out = block;
      } else {
        qor_lasterr_set(QOR_KIND_ERRNO, ECONNREFUSED);
      }
    }
    if (addr) {
      if (fd == -1 && (fd = qor_socket_create(QOR_AF_UNIX | QOR_SOCK_STREAM)) == -1) {
        qor_sockaddr_destroy(addr);
        return -1;
      }
      if (connect_once(fd, addr)) {
        if (peer_trusted(fd)) {
          qor_sockaddr_destroy(addr);
          return fd;
        }
        close_quietly(fd);
        fd = -1;
      } else if (agent_timeout > 0) {
        close_quietly(fd);
        fd = -1;
      }
    }
    if (--left <= 0) break;
    sleep(1);
  }
  qor_sockaddr_destroy(addr);
  close_quietly(fd);
  return -1;
}

int daemon_connect(int tries, int report) {
  const char *address = nullptr;
  const int fd = daemon_connect_try(tries, &address);
  if (fd >= 0 || !report) return fd;
  const unsigned reason = qor_lasterr_code();
  if (!address) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoAddressEvent);
  } else if (agent_timeout == 0 || reason != QOR_E_CONN_REFUSED) {
    // An abstract name is shown without its leading NUL.
    char shown[kUnixPathMax];
    StrPrintf(shown, sizeof shown, "%.107s", address[0] ? address : address + 1);
    EventLogArg addr_arg("Addr", shown);
    EventLogArgQorError reason_arg("Reason", reason);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kConnectFailedEvent, &addr_arg,
                    &reason_arg);
  }
  return fd;
}

SLoopSocket *daemon_connect_sync(int tries, int report) {
  const int fd = daemon_connect(tries, report);
  if (fd < 0) return nullptr;
  return new SLoopSocket(fd, LOOP_SOCKET_CONNECTED);
}
