// The plain TCP byte stream: one try per resolved address, timed sends and
// receives, and a shutdown another thread may call to end a stalled read.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "transport/http/protocol.h"

namespace {

// Moves bytes over one TCP socket, connected to the first resolved address that accepts. The
// time-outs are scaled by second_ms, so a test can shorten them. The owning thread connects,
// transfers and disconnects, while another thread may call Shutdown. fd_mutex_ guards changes to
// fd_, so Shutdown finds either an open descriptor or -1.
std::atomic<int> second_ms{1000};

}  // namespace

void protocol_set_second_ms(int ms) { second_ms = ms > 0 ? ms : 1000; }

// 60 seconds give 60000 ms normally, and 600 ms when a second is set to 10.
int protocol_timeout_ms(int timeout_s) { return timeout_s * second_ms.load(); }

CTcpProtocol::~CTcpProtocol() {
  CTcpProtocol::Disconnect();
  qor_sockaddr_destroy(address_);
}

int CTcpProtocol::Connect(const char *host, int port) {
  CTcpProtocol::Disconnect();
  // Disconnect keeps the address, so it is released here and in the destructor.
  qor_sockaddr_destroy(address_);
  address_ = nullptr;
  char name[260];
  snprintf(name, sizeof name, "%s", host ? host : "");
  _qor_sockaddr_t_ *list = qor_sockaddr_resolve(name, port, QOR_RESOLVE_STREAM);
  if (!list) return PROTOCOL_NO_ADDRESS;
  int result = PROTOCOL_CONNECT_FAILED;
  for (_qor_sockaddr_t_ *entry = list; entry; entry = qor_sockaddr_next(entry)) {
    int fd = qor_socket_create_for(entry);
    if (fd < 0) continue;
    if (qor_socket_connect_timeout(fd, entry, protocol_timeout_ms(60)) != 0) {
      qor_socket_close(fd);
      continue;
    }
    address_ = qor_sockaddr_create_raw(entry->addr, entry->addrlen);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      // The lock covers just the assignment, so a Shutdown call does not have to wait for name
      // lookup and connecting.
      std::lock_guard<std::mutex> hold(fd_mutex_);
      fd_ = fd;
    }
    connected_host_ = name;
    connected_ = true;
    result = PROTOCOL_OK;
    break;
  }
  qor_sockaddr_destroy(list);
  return result;
}

void CTcpProtocol::Disconnect() {
  std::lock_guard<std::mutex> hold(fd_mutex_);
  if (fd_ >= 0) qor_socket_close(fd_);
  fd_ = -1;
  connected_ = false;
}

ssize_t CTcpProtocol::Send(const void *data, size_t len, int timeout_s) {
  return CTcpProtocol::SendRaw(data, len, timeout_s);
}

ssize_t CTcpProtocol::Receive(void *buf, size_t size, int timeout_s) {
  return CTcpProtocol::ReceiveRaw(buf, size, timeout_s);
}

ssize_t CTcpProtocol::SendRaw(const void *data, size_t len, int timeout_s) {
  ssize_t n = qor_socket_send_timeout(fd_, data, len, 0, protocol_timeout_ms(timeout_s));
  connected_ = n != -1;
  return n;
}

ssize_t CTcpProtocol::ReceiveRaw(void *buf, size_t size, int timeout_s) {
  ssize_t n = qor_socket_recv_timeout(fd_, buf, size, 0, protocol_timeout_ms(timeout_s));
  // Only the peer's close clears the flag; a -1, such as a time-out, leaves it unchanged.
  if (n == 0) connected_ = false;
  return n;
}

// The descriptor is shut down but not closed, because the owning thread may be blocked in a
// receive on it and a closed number could be reused. Disconnect closes it later.
void CTcpProtocol::Shutdown() {
  std::lock_guard<std::mutex> hold(fd_mutex_);
  if (connected_ && fd_ >= 0) qor_socket_shutdown(fd_, 2);
  connected_ = false;
}
