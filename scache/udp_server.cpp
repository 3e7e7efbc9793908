// The UDP endpoint: bind, receive one datagram, send, close.
#include "scache/udp_server.h"

#include <errno.h>

#include "platform/lasterr.h"
#include "scache/logging.h"

namespace ScanCache {

namespace {

bool interrupted() { return qor_lasterr_get() == qor_lasterr_pack(QOR_KIND_ERRNO, EINTR); }

// True when the socket became readable within wait_ms; failures other than
// an interruption are logged.
bool wait_readable(int fd, int wait_ms) {
  int ready = -1;
  if (fd < 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, EBADF);
  } else if (qor_select_set *set = qor_select_create()) {
    qor_select_add(set, 0, fd);
    ready = qor_select_wait(set, wait_ms, nullptr);
    qor_select_destroy(set);
  }
  if (ready < 0 && !interrupted())
    logging.error("Select on socket failed: %s\n", qor_lasterr_text());
  return ready > 0;
}

}  // namespace

UdpServer::~UdpServer() { Close(); }

bool UdpServer::Bind(int port) {
  Close();
  int fd = qor_socket_create(QOR_AF_INET | QOR_SOCK_DGRAM);
  if (fd < 0) {
    logging.error("Failed to create socket: %s (%d)\n", qor_lasterr_text(),
                  static_cast<int>(qor_lasterr_code()));
    return false;
  }
  // A port outside 16 bits would be silently cut to another one.
  static const u8 kAnyAddress[4] = {0, 0, 0, 0};
  _qor_sockaddr_t_ *local = nullptr;
  if (port < 0 || port > 65535)
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
  else
    local = qor_sockaddr_create(kAnyAddress, port, QOR_AF_INET | QOR_SOCK_DGRAM);
  if (!local) {
    logging.error("Failed to create local address object: %s\n", qor_lasterr_text());
    qor_socket_close(fd);
    return false;
  }
  bool bound = qor_socket_bind(fd, local) == 0;
  qor_sockaddr_destroy(local);
  if (!bound) {
    logging.error("Failed to bind socket to port %d: %s\n", port, qor_lasterr_text());
    qor_socket_close(fd);
    return false;
  }
  socket_ = fd;
  return true;
}

bool UdpServer::Receive(int wait_ms) {
  if (wait_ms > 0 && !wait_readable(socket_, wait_ms)) return false;
  u8 buf[kMaxDatagramSize];
  _qor_sockaddr_t_ *from = nullptr;
  ssize_t n = qor_socket_recvfrom(socket_, buf, sizeof buf, 0, &from);
  if (n < 0) {
    if (!interrupted()) logging.error("Failed to read datagram: %s\n", qor_lasterr_text());
    return false;
  }
  bool handled = HandleDatagram(buf, static_cast<size_t>(n), from);
  qor_sockaddr_destroy(from);
  return handled;
}

bool UdpServer::Send(const void *data, size_t length, const _qor_sockaddr_t_ *to) {
  ssize_t sent = qor_socket_sendto(socket_, data, length, 0, to);
  if (sent == static_cast<ssize_t>(length)) return true;
  logging.error("Can't send whole message\n");
  return false;
}

void UdpServer::Close() {
  if (socket_ < 0) return;
  qor_socket_close(socket_);
  socket_ = -1;
}

}  // namespace ScanCache
