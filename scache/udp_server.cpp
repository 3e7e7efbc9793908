// The UDP endpoint: bind, receive one datagram or drain a batch of them,
// send, close.
#include "scache/udp_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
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

// Room for the packet information the socket attaches to each datagram.
union PacketInfoSpace {
  cmsghdr aligned;
  char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

// The local address (network byte order) a received message was delivered
// at, for a broadcast the receiving interface's own; false when the message
// carries no packet information.
bool delivered_at(msghdr *message, in_addr_t *address) {
  for (cmsghdr *c = CMSG_FIRSTHDR(message); c; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    memcpy(&info, CMSG_DATA(c), sizeof info);
    *address = info.ipi_spec_dst.s_addr;
    return true;
  }
  return false;
}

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
  PacketInfoSpace delivery[kBatchSize];
  u8 datagrams[kBatchSize][kMaxDatagramSize];

  bool collecting = false;  // Send queues while a batch is handled
  int queued = 0;
  sockaddr_storage to[kBatchSize];
  socklen_t to_length[kBatchSize];
  u8 replies[kBatchSize][kMaxDatagramSize];
  size_t reply_length[kBatchSize];

  // The messages SendQueued makes of the queued replies: one per run of
  // replies to one peer, its replies' data side by side in out_data.
  mmsghdr out[kBatchSize];
  iovec out_data[kBatchSize];
  union SegmentSize {
    cmsghdr aligned;
    char bytes[CMSG_SPACE(sizeof(u16))];
  } segment_size[kBatchSize];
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
  // Each datagram's local address, from the first one on: without it one
  // from this socket itself could not be told apart.
  const int on = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    logging.error("Failed to ask for packet information: %s\n", qor_lasterr_text());
    qor_socket_close(fd);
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
  sockaddr_in bound_to{};
  socklen_t bound_length = sizeof bound_to;
  if (bound && getsockname(fd, reinterpret_cast<sockaddr *>(&bound_to), &bound_length) != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    bound = false;
  }
  if (!bound) {
    logging.error("Failed to bind socket to port %d: %s\n", port, qor_lasterr_text());
    qor_socket_close(fd);
    return false;
  }
  bound_port_ = bound_to.sin_port;
  socket_ = fd;
  // Kernels from 4.18 segment a message into datagrams; older ones would
  // send it whole, so replies are grouped only where the option is known.
  int segment_size = 0;
  socklen_t option_length = sizeof segment_size;
  segmenting_ = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment_size, &option_length) == 0;
  return true;
}

bool UdpServer::Receive(int wait_ms) {
  if (wait_ms > 0 && !wait_readable(socket_, wait_ms)) return false;
  u8 buf[kMaxDatagramSize];
  sockaddr_storage from;
  iovec data{buf, sizeof buf};
  PacketInfoSpace delivery;
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = delivery.bytes;
  message.msg_controllen = sizeof delivery.bytes;
  const ssize_t n = recvmsg(socket_, &message, 0);
  if (n < 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    if (!interrupted()) logging.error("Failed to read datagram: %s\n", qor_lasterr_text());
    return false;
  }
  const _qor_sockaddr_t_ sender{&from, message.msg_namelen, 0, 0, 0, nullptr};
  return HandOver(buf, static_cast<size_t>(n), &message, &sender);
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
      b.in[i].msg_hdr.msg_control = b.delivery[i].bytes;
      b.in[i].msg_hdr.msg_controllen = sizeof b.delivery[i].bytes;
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
      HandOver(b.datagrams[i], b.in[i].msg_len, &b.in[i].msg_hdr, &sender);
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

bool UdpServer::HandOver(const u8 *data, size_t length, msghdr *message,
                         const _qor_sockaddr_t_ *sender) {
  delivery_ = message;
  const bool handled = HandleDatagram(data, length, sender);
  delivery_ = nullptr;
  return handled;
}

bool UdpServer::FromOwnAddress(const _qor_sockaddr_t_ *sender) const {
  sockaddr_in from;
  if (!delivery_ || !sender || sender->addrlen < sizeof from) return false;
  memcpy(&from, sender->addr, sizeof from);
  // The port first: the delivery address is looked up only when it matches.
  in_addr_t local;
  return from.sin_family == AF_INET && from.sin_port == bound_port_ &&
         delivered_at(delivery_, &local) && from.sin_addr.s_addr == local;
}

// Replies to one peer in a batch leave as one message that the kernel cuts
// into datagrams of the reply size (UDP segmentation offload): the route,
// the packet filter and, on loopback, the peer's side of the stack are
// crossed once per message instead of once per reply. A reply joins its
// peer's latest message when it has that message's length, so that each
// peer's replies keep their order; only the last few messages are looked
// at, so that a batch from many peers costs no search through all of them.
int UdpServer::GroupQueued() {
  constexpr int kMessagesLookedBack = 8;
  Batch &b = *batch_;
  int first[kBatchSize], count[kBatchSize], message_of[kBatchSize];
  int messages = 0;
  for (int i = 0; i < b.queued; ++i) {
    int joined = -1;
    const int oldest = messages > kMessagesLookedBack ? messages - kMessagesLookedBack : 0;
    for (int m = messages - 1; segmenting_ && m >= oldest; --m) {
      const int head = first[m];
      if (b.to_length[head] != b.to_length[i] || memcmp(&b.to[head], &b.to[i], b.to_length[i]) != 0)
        continue;
      if (b.reply_length[head] == b.reply_length[i]) joined = m;
      break;
    }
    if (joined < 0) {
      joined = messages++;
      first[joined] = i;
      count[joined] = 0;
    }
    message_of[i] = joined;
    ++count[joined];
  }
  // Each message's data entries start where the previous message's end.
  int placed[kBatchSize];
  for (int m = 0, at = 0; m < messages; at += count[m], ++m) {
    placed[m] = at;
    msghdr &header = b.out[m].msg_hdr;
    header = msghdr{};
    header.msg_name = &b.to[first[m]];
    header.msg_namelen = b.to_length[first[m]];
    header.msg_iov = &b.out_data[at];
    header.msg_iovlen = static_cast<size_t>(count[m]);
    if (count[m] > 1) {
      header.msg_control = b.segment_size[m].bytes;
      header.msg_controllen = sizeof b.segment_size[m].bytes;
      cmsghdr *size = CMSG_FIRSTHDR(&header);
      size->cmsg_level = SOL_UDP;
      size->cmsg_type = UDP_SEGMENT;
      size->cmsg_len = CMSG_LEN(sizeof(u16));
      const u16 length = static_cast<u16>(b.reply_length[first[m]]);
      memcpy(CMSG_DATA(size), &length, sizeof length);
    }
  }
  for (int i = 0; i < b.queued; ++i) {
    b.out_data[placed[message_of[i]]++] = {b.replies[i], b.reply_length[i]};
  }
  return messages;
}

void UdpServer::SendQueued() {
  Batch &b = *batch_;
  const int messages = GroupQueued();
  for (int next = 0; next < messages;) {
    const int sent =
        sendmmsg(socket_, b.out + next, static_cast<unsigned>(messages - next), MSG_DONTWAIT);
    if (sent > 0) {
      for (int m = next; m < next + sent; ++m) {
        size_t length = 0;
        for (size_t i = 0; i < b.out[m].msg_hdr.msg_iovlen; ++i)
          length += b.out[m].msg_hdr.msg_iov[i].iov_len;
        if (b.out[m].msg_len != length) logging.error("Can't send whole message\n");
      }
      next += sent;
      continue;
    }
    if (errno == EINTR) continue;
    const msghdr &refused = b.out[next].msg_hdr;
    if (refused.msg_controllen != 0 && (errno == EIO || errno == EINVAL)) {
      // The message cannot be segmented (no checksum offload on the route's
      // device, or UDP checksums off on the socket): from now on every
      // reply leaves as a datagram of its own.
      segmenting_ = false;
      for (size_t i = 0; i < refused.msg_iovlen; ++i) {
        if (sendto(socket_, refused.msg_iov[i].iov_base, refused.msg_iov[i].iov_len, MSG_DONTWAIT,
                   static_cast<const sockaddr *>(refused.msg_name),
                   refused.msg_namelen) != static_cast<ssize_t>(refused.msg_iov[i].iov_len))
          logging.error("Can't send whole message\n");
      }
    } else {
      logging.error("Can't send whole message\n");  // these replies are dropped, the rest go on
    }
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
    b.reply_length[i] = length;
    memcpy(&b.to[i], to->addr, to->addrlen);
    b.to_length[i] = to->addrlen;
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
