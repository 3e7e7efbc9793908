// Socket descriptors: creation (always close-on-exec, IPv6 sockets IPv6-only),
// binding, connecting, listening, accepting and the few options the layer offers.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/lasterr.h"
#include "platform/qor_socket.h"

namespace {

// Returns -1 so that callers can record the error and leave in one statement. It must run before
// any other call that could change errno.
int fail_errno() {
  qor_lasterr_set(QOR_KIND_ERRNO, errno);
  return -1;
}

int fail_invalid() {
  qor_lasterr_set_code(QOR_E_INVALID_ARG);
  return -1;
}

int set_int_option(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) return fail_errno();
  return 0;
}

int set_nonblocking(int fd, bool on) {
  const int old = fcntl(fd, F_GETFL);
  if (old == -1) return fail_errno();
  // The other status flags are kept, as F_SETFL replaces the whole set.
  const int now = on ? old | O_NONBLOCK : old & ~O_NONBLOCK;
  if (now != old && fcntl(fd, F_SETFL, now) == -1) return fail_errno();
  return 0;
}

}  // namespace

int qor_socket_open(int family, int type, int protocol) {
  // Setting close-on-exec in the same call leaves no moment in which another thread could fork and
  // exec with the descriptor still inheritable.
  const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd == -1) return fail_errno();
  if (family == AF_INET6) {
    const int one = 1;
    // A refusal that maps to QOR_E_INVALID_ARG is tolerated and the socket kept; any other failure
    // gives it up.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 &&
        qor_errno_to_code(errno) != QOR_E_INVALID_ARG) {
      // close may overwrite errno, so the cause is saved first.
      const int saved = errno;
      close(fd);
      qor_lasterr_set(QOR_KIND_ERRNO, saved);
      return -1;
    }
  }
  return fd;
}

int qor_socket_create(u32 flags) {
  int family;
  switch (flags & 3) {
    case QOR_AF_INET: family = AF_INET; break;
    case QOR_AF_INET6: family = AF_INET6; break;
    case QOR_AF_UNIX: family = AF_UNIX; break;
    default: abort();
  }
  int type = 0;
  switch ((flags >> 8) & 3) {
    case 1: type = SOCK_STREAM; break;
    case 2: type = SOCK_DGRAM; break;
  }
  return qor_socket_open(family, type, 0);
}

// Suits entries from the resolver or qor_sockaddr_create; a raw copy passes 0 for all three
// values.
int qor_socket_create_for(const _qor_sockaddr_t_ *entry) {
  if (!entry) return fail_invalid();
  return qor_socket_open(entry->family, entry->socktype, entry->protocol);
}

int qor_socket_bind(int fd, const _qor_sockaddr_t_ *entry) {
  if (!entry) return fail_invalid();
  if (bind(fd, static_cast<const sockaddr *>(entry->addr), entry->addrlen) != 0) return fail_errno();
  return 0;
}

int qor_socket_connect(int fd, const _qor_sockaddr_t_ *entry) {
  if (!entry) return fail_invalid();
  if (connect(fd, static_cast<const sockaddr *>(entry->addr), entry->addrlen) != 0) {
    return fail_errno();
  }
  return 0;
}

int qor_socket_listen(int fd, int backlog) {
  if (listen(fd, backlog) != 0) return fail_errno();
  return 0;
}

int qor_socket_accept(int fd, _qor_sockaddr_t_ **peer) {
  // Cleared first, so the caller finds null after every failure.
  if (peer) *peer = nullptr;
  alignas(sockaddr_storage) unsigned char addr[1024];
  socklen_t len = sizeof addr;
  const int conn = accept4(fd, peer ? reinterpret_cast<sockaddr *>(addr) : nullptr,
                           peer ? &len : nullptr, SOCK_CLOEXEC);
  if (conn == -1) return fail_errno();
  if (peer) {
    *peer = qor_sockaddr_create_raw(addr, len < sizeof addr ? len : sizeof addr);
    // The caller gets -1 and would have no descriptor to close, so the accepted connection is
    // closed here. The last error is the one set while the entry was built.
    if (!*peer) {
      close(conn);
      return -1;
    }
  }
  return conn;
}

_qor_sockaddr_t_ *qor_socket_getsockname(int fd) {
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    fail_errno();
    return nullptr;
  }
  // The kernel reports the address's full length even when it was cut to fit, so the length is
  // capped at the bytes really present.
  return qor_sockaddr_create_raw(&addr, len < sizeof addr ? len : sizeof addr);
}

int qor_socket_shutdown(int fd, u32 how) {
  // Values above 2 become -1, which the system refuses, so a large how cannot turn into some other
  // int by conversion.
  if (shutdown(fd, how > 2 ? -1 : static_cast<int>(how)) != 0) return fail_errno();
  return 0;
}

int qor_socket_close(int fd) {
  const int rc = close(fd);
  if (rc != 0) fail_errno();
  return rc;
}

int qor_socket_set_option(int fd, int option, int on) {
  switch (option) {
    // Any nonzero value switches non-blocking mode on, while the other options hand the number to
    // setsockopt as given.
    case QOR_SOCKOPT_NONBLOCK: return set_nonblocking(fd, on != 0);
    case QOR_SOCKOPT_REUSEADDR: return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, on);
    case QOR_SOCKOPT_V6ONLY: return set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, on);
    default: return -1;
  }
}

// A return of 0 means the query worked, not that the socket is free of errors. Reading SO_ERROR
// also clears it, so a second call reports 0 unless a new error has occurred.
int qor_socket_get_error(int fd) {
  int pending = 0;
  socklen_t len = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return fail_errno();
  qor_lasterr_set(QOR_KIND_ERRNO, pending);
  return 0;
}
