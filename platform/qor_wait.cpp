// Readiness waits: descriptor sets, waits that share one time budget, and the
// timed connect, send, receive and accept built on them. Waits use poll(), so
// a descriptor of any number can be waited on.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/qor_socket.h"
#include "platform/qor_time.h"

std::atomic<int> qor_select_drop_timeout{0};

// The marks of the three sets live in each entry's poll events:
// POLLIN read, POLLOUT write, POLLPRI exception. Entries without a mark are
// removed, so every polled entry asks for something.
struct qor_select_set {
  u8 in_use[3];
  u32 count;
  u32 capacity;
  pollfd *fds;  // sorted by descriptor
};

namespace {

constexpr short kMark[3] = {POLLIN, POLLOUT, POLLPRI};
// A hung-up or failed descriptor is ready in every set it is marked in: the
// next operation on it reports the failure instead of the caller waiting on.
constexpr short kDone = POLLHUP | POLLERR;

// The wait of the layer: the budget shared through the deadline record, the
// process-wide drop switch, and restarts after signals with the time left.
// Returns poll's count, 0 on timeout (own error 15) or -1.
int poll_wait(pollfd *fds, nfds_t n, int timeout_ms, qor_deadline *deadline) {
  if (deadline && timeout_ms > 0) {
    if (deadline->started) {
      const i64 left = i64{timeout_ms} - i64{qor_clock_ms_since(static_cast<u32>(deadline->start_ms))};
      if (left < 0) {
        qor_lasterr_set_code(QOR_E_TIMEOUT);
        return 0;
      }
      timeout_ms = static_cast<int>(left);
    } else {
      deadline->started = 1;
      deadline->start_ms = qor_clock_ms();
    }
  }
  if (timeout_ms >= 0 && qor_select_drop_timeout.load(std::memory_order_relaxed)) timeout_ms = 100;

  const u32 begun = static_cast<u32>(qor_clock_ms());
  int wait_ms = timeout_ms;
  for (;;) {
    const int rc = poll(fds, n, wait_ms);
    if (rc > 0) {
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents & POLLNVAL) {
          qor_lasterr_set(QOR_KIND_ERRNO, EBADF);
          return -1;
        }
      }
      return rc;
    }
    if (rc == 0) {
      qor_lasterr_set_code(QOR_E_TIMEOUT);
      return 0;
    }
    if (errno != EINTR) {
      qor_lasterr_set(QOR_KIND_ERRNO, errno);
      return -1;
    }
    if (timeout_ms >= 0) {
      const i64 left = i64{timeout_ms} - i64{qor_clock_ms_since(begun)};
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

int wait_one(int fd, short events, int timeout_ms, qor_deadline *deadline) {
  pollfd p{fd, events, 0};
  return poll_wait(&p, 1, timeout_ms, deadline);
}

bool would_block(int err) { return qor_errno_to_code(static_cast<unsigned>(err)) == QOR_E_WOULD_BLOCK; }

int fail_invalid() {
  qor_lasterr_set_code(QOR_E_INVALID_ARG);
  return -1;
}

// Index of fd in the set, or of the place it would go.
u32 find(const qor_select_set *set, int fd, bool *found) {
  u32 lo = 0;
  u32 hi = set->count;
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    if (set->fds[mid].fd < fd) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *found = lo < set->count && set->fds[lo].fd == fd;
  return lo;
}

void remove_at(qor_select_set *set, u32 at) {
  memmove(set->fds + at, set->fds + at + 1, (set->count - at - 1) * sizeof(pollfd));
  --set->count;
}

bool valid_which(int which) { return which >= 0 && which <= 2; }

}  // namespace

qor_select_set *qor_select_create() {
  auto *set = static_cast<qor_select_set *>(calloc(1, sizeof(qor_select_set)));
  if (!set) qor_lasterr_set(QOR_KIND_ERRNO, ENOMEM);
  return set;
}

void qor_select_destroy(qor_select_set *set) {
  if (!set) return;
  free(set->fds);
  free(set);
}

void qor_select_add(qor_select_set *set, int which, int fd) {
  if (fd < 0 || !valid_which(which)) abort();
  set->in_use[which] = 1;
  bool found;
  const u32 at = find(set, fd, &found);
  if (found) {
    set->fds[at].events |= kMark[which];
    return;
  }
  if (set->count == set->capacity) {
    const u32 capacity = set->capacity ? set->capacity * 2 : 8;
    void *grown = realloc(set->fds, capacity * sizeof(pollfd));
    if (!grown) qor_out_of_memory();
    set->fds = static_cast<pollfd *>(grown);
    set->capacity = capacity;
  }
  memmove(set->fds + at + 1, set->fds + at, (set->count - at) * sizeof(pollfd));
  set->fds[at] = pollfd{fd, kMark[which], 0};
  ++set->count;
}

int qor_select_isset(const qor_select_set *set, int which, int fd) {
  if (!valid_which(which) || !set->in_use[which]) return 0;
  bool found;
  const u32 at = find(set, fd, &found);
  return found && (set->fds[at].events & kMark[which]) ? 1 : 0;
}

int qor_select_test_clear(qor_select_set *set, int which, int fd) {
  if (!qor_select_isset(set, which, fd)) return 0;
  bool found;
  const u32 at = find(set, fd, &found);
  set->fds[at].events &= static_cast<short>(~kMark[which]);
  if (!set->fds[at].events) remove_at(set, at);
  return 1;
}

void qor_select_clear(qor_select_set *set) { set->count = 0; }

int qor_select_wait(qor_select_set *set, int timeout_ms, qor_deadline *deadline) {
  const int rc = poll_wait(set->fds, set->count, timeout_ms, deadline);
  if (rc < 0) return rc;
  // As with select, the sets now hold only what is ready.
  int ready = 0;
  u32 kept = 0;
  for (u32 i = 0; i < set->count; ++i) {
    pollfd p = set->fds[i];
    const short got = rc ? p.revents : 0;
    short marks = 0;
    for (short mark : kMark) {
      if ((p.events & mark) && (got & (mark | kDone))) {
        marks |= mark;
        ++ready;
      }
    }
    if (!marks) continue;
    p.events = marks;
    set->fds[kept++] = p;
  }
  set->count = kept;
  return ready;
}

int qor_socket_connect_timeout(int fd, const _qor_sockaddr_t_ *entry, int timeout_ms) {
  if (fd < 0) return fail_invalid();
  if (qor_socket_set_option(fd, QOR_SOCKOPT_NONBLOCK, 1) != 0) return -1;
  if (qor_socket_connect(fd, entry) == 0) return 0;
  if (qor_lasterr_code() != QOR_E_WOULD_BLOCK) return -1;

  pollfd p{fd, POLLOUT | POLLPRI, 0};
  if (poll_wait(&p, 1, timeout_ms, nullptr) <= 0) return -1;
  if (qor_socket_get_error(fd) != 0) return -1;
  if (qor_lasterr_get() != qor_lasterr_pack(QOR_KIND_ERRNO, 0)) return -1;
  // A local socket whose listener's queue was full reports would-block
  // without connecting at all; only a peer address proves the connection.
  sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (!(p.revents & (POLLOUT | kDone)) ||
      getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, ENOTCONN);
    return -1;
  }
  return 0;
}

// Timed transfers add MSG_DONTWAIT so that a blocking socket cannot hold
// them past their budget.
ssize_t qor_socket_send_timeout(int fd, const void *data, size_t len, u32 flags, int timeout_ms) {
  if (fd < 0) return fail_invalid();
  const int sys_flags = static_cast<int>(flags & 3) | MSG_NOSIGNAL | MSG_DONTWAIT;
  const char *at = static_cast<const char *>(data);
  size_t left = len;
  qor_deadline deadline{};
  while (left > 0) {
    if (wait_one(fd, POLLOUT, timeout_ms, &deadline) <= 0) return -1;
    const ssize_t n = send(fd, at, left, sys_flags);
    if (n >= 0) {
      at += n;
      left -= static_cast<size_t>(n);
    } else if (!would_block(errno)) {
      qor_lasterr_set(QOR_KIND_ERRNO, errno);
      return -1;
    }
  }
  return static_cast<ssize_t>(len);
}

ssize_t qor_socket_recv_timeout(int fd, void *buf, size_t size, u32 flags, int timeout_ms) {
  if (fd < 0) return fail_invalid();
  const int sys_flags = static_cast<int>(flags & 3) | MSG_NOSIGNAL | MSG_DONTWAIT;
  qor_deadline deadline{};
  for (;;) {
    if (wait_one(fd, POLLIN, timeout_ms, &deadline) <= 0) return -1;
    const ssize_t n = recv(fd, buf, size, sys_flags);
    if (n >= 0) return n;
    if (!would_block(errno)) {
      qor_lasterr_set(QOR_KIND_ERRNO, errno);
      return -1;
    }
  }
}

int qor_socket_accept_timeout(int fd, _qor_sockaddr_t_ **peer, int timeout_ms) {
  if (peer) *peer = nullptr;
  if (fd < 0) return fail_invalid();
  qor_deadline deadline{};
  for (;;) {
    if (wait_one(fd, POLLIN, timeout_ms, &deadline) <= 0) return -1;
    const int conn = qor_socket_accept(fd, peer);
    if (conn != -1 || qor_lasterr_code() != QOR_E_WOULD_BLOCK) return conn;
  }
}
