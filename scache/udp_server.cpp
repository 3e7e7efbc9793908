// The UDP endpoint: bind, receive one datagram or drain a batch of them,
// send, close.
#include "scache/udp_server.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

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

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

long micros_since(const timespec &then) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - then.tv_sec) * 1000000L + (now.tv_nsec - then.tv_nsec) / 1000;
}

}  // namespace

struct UdpServer::Batch {
  mmsghdr in[kBatchSize];
  iovec in_data[kBatchSize];
  sockaddr_storage from[kBatchSize];
  u8 datagrams[kBatchSize][kMaxDatagramSize];

  bool collecting = false;  // Send queues while a batch is handled
  int queued = 0;
  mmsghdr out[kBatchSize];
  iovec out_data[kBatchSize];
  sockaddr_storage to[kBatchSize];
  u8 replies[kBatchSize][kMaxDatagramSize];
};

UdpServer::UdpServer() : batch_(new Batch()) {}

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

int UdpServer::Drain(int limit, int linger_us) {
  Batch &b = *batch_;
  int handled = 0;
  timespec last_arrival{};
  while (handled < limit) {
    const int want = limit - handled < kBatchSize ? limit - handled : kBatchSize;
    for (int i = 0; i < want; ++i) {
      b.in_data[i] = {b.datagrams[i], kMaxDatagramSize};
      b.in[i].msg_hdr = msghdr{};
      b.in[i].msg_hdr.msg_name = &b.from[i];
      b.in[i].msg_hdr.msg_namelen = sizeof b.from[i];
      b.in[i].msg_hdr.msg_iov = &b.in_data[i];
      b.in[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(socket_, b.in, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      if (got < 0 && !would_block(errno)) {
        qor_lasterr_set(QOR_KIND_ERRNO, errno);
        logging.error("Failed to read datagram: %s\n", qor_lasterr_text());
        break;
      }
      if (handled > 0 && micros_since(last_arrival) < linger_us) continue;
      break;
    }
    b.collecting = true;
    const u8 *datagrams[kBatchSize];
    size_t lengths[kBatchSize];
    for (int i = 0; i < got; ++i) {
      datagrams[i] = b.datagrams[i];
      lengths[i] = b.in[i].msg_len;
    }
    BatchRead(datagrams, lengths, got);
    for (int i = 0; i < got; ++i) {
      // A raw address over the batch's storage: nothing is allocated.
      const _qor_sockaddr_t_ sender{&b.from[i], b.in[i].msg_hdr.msg_namelen, 0, 0, 0, nullptr};
      HandleDatagram(b.datagrams[i], b.in[i].msg_len, &sender);
    }
    BatchHandled();
    b.collecting = false;
    SendQueued();
    handled += got;
    if (linger_us > 0) clock_gettime(CLOCK_MONOTONIC, &last_arrival);
    else if (got < want) break;
  }
  return handled;
}

bool UdpServer::InBatch() const { return batch_->collecting; }

void UdpServer::SendQueued() {
  Batch &b = *batch_;
  for (int next = 0; next < b.queued;) {
    const int sent =
        sendmmsg(socket_, b.out + next, static_cast<unsigned>(b.queued - next), MSG_DONTWAIT);
    if (sent > 0) {
      for (int i = next; i < next + sent; ++i) {
        if (b.out[i].msg_len != b.out_data[i].iov_len) logging.error("Can't send whole message\n");
      }
      next += sent;
      continue;
    }
    if (errno == EINTR) continue;
    logging.error("Can't send whole message\n");  // this reply is dropped, the rest go on
    ++next;
  }
  b.queued = 0;
}

bool UdpServer::Send(const void *data, size_t length, const _qor_sockaddr_t_ *to) {
  Batch &b = *batch_;
  if (b.collecting && b.queued < kBatchSize && length <= kMaxDatagramSize && to &&
      to->addrlen <= sizeof b.to[0]) {
    const int i = b.queued++;
    memcpy(b.replies[i], data, length);
    memcpy(&b.to[i], to->addr, to->addrlen);
    b.out_data[i] = {b.replies[i], length};
    b.out[i].msg_hdr = msghdr{};
    b.out[i].msg_hdr.msg_name = &b.to[i];
    b.out[i].msg_hdr.msg_namelen = to->addrlen;
    b.out[i].msg_hdr.msg_iov = &b.out_data[i];
    b.out[i].msg_hdr.msg_iovlen = 1;
    return true;
  }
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
