// Socket services: argument checks, one qor_ call (the timed variant for a
// time-out of 0 or more), and 0, 5000 or 7010.
#include <climits>

#include "engine/services/network_services.h"
#include "engine/services/service_result.h"

// Each service checks its arguments, narrows the 64-bit descriptor or length to what the
// qor_socket layer takes, makes at most one call there and turns the return value into a service
// code. Descriptors and most byte counts pass through two helpers that store the raw result, even
// a -1, before mapping it. No state is kept between calls. The range check here guards the later
// casts to int: without it, 0x100000003 would silently become descriptor 3.
bool svc_descriptor_valid(i64 fd) { return fd >= 0 && fd <= INT_MAX; }

namespace engine_service {
namespace {

// At least one of the two low flag bits must be set: flags of 0x4 give 0 under this mask and are
// refused.
constexpr u32 kFamilyBits = 3;

// Buffer lengths count as signed 32-bit values.
bool length_valid(u64 len) { return static_cast<i32>(static_cast<u32>(len)) >= 0; }

// The sign extension turns a failed -1 into 64 one bits, so the output is overwritten on failure
// too.
u32 store_descriptor(int fd, u64 *fd_out) {
  *fd_out = static_cast<u64>(static_cast<i64>(fd));
  return fd == -1 ? SVC_FAILED : SVC_OK;
}

// Stores a transfer's count (-1 after a failure) and maps it.
u32 store_count(ssize_t n, u64 *count) {
  *count = static_cast<u64>(static_cast<i64>(n));
  return n == -1 ? SVC_FAILED : SVC_OK;
}

}  // namespace

u32 SocketCreate(u32 flags, u64 *fd_out) {
  // The layer aborts on a socket without an address family.
  if (!fd_out || (flags & kFamilyBits) == 0) return SVC_INVALID_ARG;
  return store_descriptor(qor_socket_create(flags), fd_out);
}

u32 SocketCreateFor(_qor_sockaddr_t_ *address, u64 *fd_out) {
  if (!fd_out || !address) return SVC_INVALID_ARG;
  return store_descriptor(qor_socket_create_for(address), fd_out);
}

u32 SocketGetError(int fd, i32 *state) {
  if (fd < 0) return SVC_INVALID_ARG;
  const bool failed = qor_socket_get_error(fd) != 0;
  // The caller gets only 0 or -1 here, not the layer's error value, and may pass null to skip it.
  if (state) *state = failed ? -1 : 0;
  return failed ? SVC_FAILED : SVC_OK;
}

u32 SocketEnableOption(int fd, int option) {
  if (fd < 0) return SVC_INVALID_ARG;
  // The value is fixed at 1, so this service can switch an option on but not off.
  return qor_socket_set_option(fd, option, 1) == 0 ? SVC_OK : SVC_FAILED;
}

u32 SocketClose(i64 fd) {
  if (!svc_descriptor_valid(fd)) return SVC_INVALID_ARG;
  return qor_socket_close(static_cast<int>(fd)) < 0 ? SVC_FAILED : SVC_OK;
}

u32 SocketSend(i64 fd, const void *data, u64 len, u32 flags, int timeout_ms, u64 *sent) {
  if (!data || !sent || !svc_descriptor_valid(fd) || !length_valid(len)) return SVC_INVALID_ARG;
  // Only the low 32 bits count: a length of 0x100000005 sends 5 bytes, while 0x80000000 was
  // already refused as negative.
  const size_t n = static_cast<u32>(len);
  // An empty send succeeds without reaching the socket, so it does not show whether the descriptor
  // is still usable.
  if (n == 0) {
    *sent = 0;
    return SVC_OK;
  }
  const int socket = static_cast<int>(fd);
  return store_count(timeout_ms < 0 ? qor_socket_send(socket, data, n, flags)
                                    : qor_socket_send_timeout(socket, data, n, flags, timeout_ms),
                     sent);
}

u32 SocketRecv(i64 fd, void *buf, u64 size, u32 flags, int timeout_ms, u64 *received) {
  if (!buf || !received || !svc_descriptor_valid(fd) || !length_valid(size)) {
    return SVC_INVALID_ARG;
  }
  const size_t n = static_cast<u32>(size);
  // Asking for no bytes also skips the layer, so a count of 0 from here says nothing about the
  // peer.
  if (n == 0) {
    *received = 0;
    return SVC_OK;
  }
  const int socket = static_cast<int>(fd);
  return store_count(timeout_ms < 0 ? qor_socket_recv(socket, buf, n, flags)
                                    : qor_socket_recv_timeout(socket, buf, n, flags, timeout_ms),
                     received);
}

u32 SocketShutdown(int fd, int how) {
  if (fd < 0) return SVC_INVALID_ARG;
  return qor_socket_shutdown(fd, static_cast<u32>(how)) == 0 ? SVC_OK : SVC_FAILED;
}

u32 SocketGetName(i64 fd, _qor_sockaddr_t_ **out) {
  if (!out || !svc_descriptor_valid(fd)) return SVC_INVALID_ARG;
  _qor_sockaddr_t_ *address = qor_socket_getsockname(static_cast<int>(fd));
  // On failure the caller's pointer keeps its old value.
  if (!address) return SVC_FAILED;
  *out = address;
  return SVC_OK;
}

u32 SocketConnect(i64 fd, _qor_sockaddr_t_ *address, int timeout_ms) {
  if (!address || !svc_descriptor_valid(fd)) return SVC_INVALID_ARG;
  const int socket = static_cast<int>(fd);
  const int rc = timeout_ms < 0 ? qor_socket_connect(socket, address)
                                : qor_socket_connect_timeout(socket, address, timeout_ms);
  return rc < 0 ? SVC_FAILED : SVC_OK;
}

u32 SocketBind(i64 fd, _qor_sockaddr_t_ *address) {
  if (!address || !svc_descriptor_valid(fd)) return SVC_INVALID_ARG;
  return qor_socket_bind(static_cast<int>(fd), address) < 0 ? SVC_FAILED : SVC_OK;
}

u32 SocketListen(i64 fd, int backlog) {
  if (!svc_descriptor_valid(fd)) return SVC_INVALID_ARG;
  return qor_socket_listen(static_cast<int>(fd), backlog) < 0 ? SVC_FAILED : SVC_OK;
}

u32 SocketAccept(i64 fd, _qor_sockaddr_t_ **peer, int timeout_ms, u64 *fd_out) {
  if (!fd_out || !svc_descriptor_valid(fd)) return SVC_INVALID_ARG;
  const int socket = static_cast<int>(fd);
  // Only fd_out is required; peer goes to the layer as it came, null included.
  return store_descriptor(timeout_ms < 0 ? qor_socket_accept(socket, peer)
                                         : qor_socket_accept_timeout(socket, peer, timeout_ms),
                          fd_out);
}

u32 SocketSendTo(i64 fd, const void *data, u64 len, u32 flags, _qor_sockaddr_t_ *to, u64 *sent) {
  if (!data || !to || !svc_descriptor_valid(fd) || !length_valid(len)) return SVC_INVALID_ARG;
  // Unlike SocketSend, a length of 0 still reaches the layer, because an empty datagram is a real
  // message.
  const ssize_t n = qor_socket_sendto(static_cast<int>(fd), data, static_cast<u32>(len), flags, to);
  // A failure leaves the count untouched here, where SocketSend would store -1; callers must go by
  // the result code.
  if (n == -1) return SVC_FAILED;
  if (sent) *sent = static_cast<u64>(n);
  return SVC_OK;
}

u32 SocketRecvFrom(i64 fd, void *buf, u64 size, u32 flags, _qor_sockaddr_t_ **from,
                   u64 *received) {
  if (!buf || !from || !received || !svc_descriptor_valid(fd) || !length_valid(size)) {
    return SVC_INVALID_ARG;
  }
  return store_count(
      qor_socket_recvfrom(static_cast<int>(fd), buf, static_cast<u32>(size), flags, from),
      received);
}

}  // namespace engine_service
