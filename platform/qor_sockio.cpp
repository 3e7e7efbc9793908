// Socket transfers: plain and addressed send/receive and descriptor passing
// over local sockets. Every call adds MSG_NOSIGNAL, so a gone peer gives
// EPIPE instead of killing the process.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "platform/qor_socket.h"

namespace {

// Set once recvmsg has refused descriptor passing; receives are plain from then on.
std::atomic<int> fd_passing_unavailable{0};

int transfer_flags(u32 flags) { return static_cast<int>(flags & 3) | MSG_NOSIGNAL; }

ssize_t fail_errno() {
  qor_lasterr_set(QOR_KIND_ERRNO, errno);
  return -1;
}

// Takes the one descriptor a message may carry and closes any others, so a
// peer cannot leave descriptors open in this process.
int take_passed_fd(msghdr *msg) {
  int taken = -1;
  for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (taken == -1 && c->cmsg_len == CMSG_LEN(sizeof(int))) {
        taken = fd;
      } else {
        close(fd);
      }
    }
  }
  return taken;
}

}  // namespace

ssize_t qor_socket_send(int fd, const void *data, size_t len, u32 flags) {
  const ssize_t n = send(fd, data, len, transfer_flags(flags));
  return n < 0 ? fail_errno() : n;
}

ssize_t qor_socket_sendto(int fd, const void *data, size_t len, u32 flags,
                          const _qor_sockaddr_t_ *to) {
  const ssize_t n = sendto(fd, data, len, transfer_flags(flags),
                           to ? static_cast<const sockaddr *>(to->addr) : nullptr,
                           to ? to->addrlen : 0);
  return n < 0 ? fail_errno() : n;
}

ssize_t qor_socket_recv(int fd, void *buf, size_t size, u32 flags) {
  const ssize_t n = recv(fd, buf, size, transfer_flags(flags));
  return n < 0 ? fail_errno() : n;
}

ssize_t qor_socket_recvfrom(int fd, void *buf, size_t size, u32 flags, _qor_sockaddr_t_ **from) {
  if (from) *from = nullptr;
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  const ssize_t n = recvfrom(fd, buf, size, transfer_flags(flags),
                             from ? reinterpret_cast<sockaddr *>(&addr) : nullptr,
                             from ? &len : nullptr);
  if (n < 0) return fail_errno();
  if (from) {
    *from = qor_sockaddr_create_raw(&addr, len < sizeof addr ? len : sizeof addr);
    if (!*from) return -1;
  }
  return n;
}

ssize_t qor_socket_send_fd(int fd, const void *data, size_t len, u32 flags, int passed_fd) {
  if (len == 0) abort();
  iovec iov{const_cast<void *>(data), len};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &passed_fd, sizeof passed_fd);
  const ssize_t n = sendmsg(fd, &msg, transfer_flags(flags));
  return n < 0 ? fail_errno() : n;
}

ssize_t qor_socket_recv_fd(int fd, void *buf, size_t size, u32 flags, int *passed_fd) {
  if (size == 0) abort();
  *passed_fd = -1;
  if (fd_passing_unavailable.load(std::memory_order_relaxed)) {
    return qor_socket_recv(fd, buf, size, flags);
  }
  iovec iov{buf, size};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The kernel marks the descriptor close-on-exec as it installs it, so no
  // fork in another thread can leak it.
  const ssize_t n = recvmsg(fd, &msg, transfer_flags(flags) | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    if (errno != EINVAL) return fail_errno();
    fd_passing_unavailable.store(1, std::memory_order_relaxed);
    return qor_socket_recv(fd, buf, size, flags);
  }
  const int received = take_passed_fd(&msg);
  // A message cut short lost its tail; handing out the front would pass
  // off a damaged message as a whole one. A peek loses nothing.
  if ((msg.msg_flags & MSG_TRUNC) && !(flags & MSG_PEEK)) {
    if (received != -1) close(received);
    qor_lasterr_set_code(QOR_E_BUFFER_TOO_SMALL);
    return -1;
  }
  *passed_fd = received;
  return n;
}
