// The loop socket's buffers, descriptor queues, and its read and write paths.
#include "ipc/loop_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ipc/loop_event.h"
#include "platform/lasterr.h"

namespace {

// An emptied buffer gives back storage beyond LOOP_SOCKET_KEPT_STORAGE.
void release_large_storage(buffer *buf) {
  // Only an empty buffer may be swapped, since its contents go with the old storage. A capacity of
  // exactly 65536 is kept; 65537 is given back.
  if (BufferLength(buf) != 0 || buf->capacity <= LOOP_SOCKET_KEPT_STORAGE) return;
  buffer *empty = BufferNew(0);
  // Failing here costs nothing but memory: the socket goes on with the large buffer.
  if (!empty) return;
  // The end mark lives in the buffer, and IsClosed reads it from there. Without this copy a closed
  // socket would look open again after the swap.
  if (BufferIsEof(buf)) BufferSetEof(empty);
  BufferSwap(buf, empty);
  BufferFree(empty);
}

}  // namespace

LoopSocket::LoopSocket(long fd, u32 flags) : flags_(flags), fd_(fd) {
  lock_ = qor_lmutex_create();
  write_buffer_ = BufferNew(0);
  read_buffer_ = BufferNew(0);
  if (!lock_ || !write_buffer_ || !read_buffer_) loop_exit_out_of_memory();
  if ((flags & LOOP_SOCKET_NONBLOCK) &&
      qor_socket_set_option(static_cast<int>(fd), QOR_SOCKOPT_NONBLOCK, 1) != 0)
    abort();
}

LoopSocket::~LoopSocket() {
  for (int fd; (fd = fd_queue_pop(&received_fds_)) != -1;) close(fd);
  for (int entry; (entry = fd_queue_pop(&outgoing_fds_)) != -1;) {
    // An entry without the flag still belongs to whoever sent it and stays open.
    if (entry & LOOP_SOCKET_FD_CLOSE) close(entry & ~LOOP_SOCKET_FD_CLOSE);
  }
  fd_queue_free(&received_fds_);
  fd_queue_free(&outgoing_fds_);
  qor_lmutex_destroy(lock_);
  BufferFree(write_buffer_);
  BufferFree(read_buffer_);
  if (fd_ != -1 && !(flags_ & LOOP_SOCKET_BORROWED_FD)) close(static_cast<int>(fd_));
}

void LoopSocket::Start(loop_socket_fn callback, void *user) {
  // Either field being set marks a socket that was already started.
  if (callback_ || user_) abort();
  callback_ = callback;
  user_ = user;
  // Last, because the driver may call back as soon as it is attached.
  Attach();
}

void LoopSocket::SetWriteCallback(loop_socket_write_fn callback, void *data) {
  Lock();
  write_callback_ = callback;
  write_data_ = data;
  Unlock();
}

void LoopSocket::Send(const void *header, size_t header_len, const void *payload,
                      size_t payload_len, int fd) {
  if (flags_ & LOOP_SOCKET_RECEIVE_ONLY) abort();
  if (header_len == 0 && payload_len == 0) {
    if (fd == -1) return;
    abort();
  }
  Lock();
  // Filling the limit exactly is allowed: with a limit of 1000 and 900 bytes queued, 100 more are
  // taken and 101 are not. The check covers header and payload together, so a message is queued
  // whole or not at all.
  if (write_limit_ != 0 &&
      BufferLength(write_buffer_) + header_len + payload_len > write_limit_) {
    DropOverLimitAndUnlock(fd);
    return;
  }
  // Both parts go in under one lock, so messages from different threads cannot mix.
  if ((header_len && !BufferAppend(write_buffer_, header, header_len)) ||
      (payload_len && !BufferAppend(write_buffer_, payload, payload_len)))
    loop_exit_out_of_memory();
  if (fd != -1 && fd_queue_push(&outgoing_fds_, fd) != 0) loop_exit_out_of_memory();
  // A closed descriptor writes nothing more: the data stay until the socket goes.
  if (write_failed_ || write_pending_ || fd_ == -1) {
    Unlock();
    return;
  }
  // Written here when it can be: a reply then costs its driver no wake-up.
  if (WritesAtOnce() && WriteAllNow()) {
    Unlock();
    return;
  }
  // The flag and one reference go together. Whoever clears the flag, OnWritable or CloseFd, gives
  // the reference back, so the socket cannot be destroyed while a write is scheduled.
  write_pending_ = 1;
  Ref();  // the scheduled write's
  // Under the lock, so that CloseFd on the loop's thread cannot take the
  // watch away meanwhile.
  WantWrite();
  Unlock();
}

void LoopSocket::DropOverLimitAndUnlock(int fd) {
  // The message is dropped, but a flagged descriptor was handed over with it and must still be
  // closed. -1 has every bit set, the flag's too, so it is ruled out first.
  if (fd != -1 && (fd & LOOP_SOCKET_FD_CLOSE)) close(fd & ~LOOP_SOCKET_FD_CLOSE);
  if (write_limit_reached_ || write_failed_ || fd_ == -1) {
    Unlock();
    return;
  }
  write_limit_reached_ = true;
  // Both directions end, and the input is read again even where its owner
  // paused it: the driver reads the end and tells the owner on its own
  // thread, as for a peer's close.
  shutdown(static_cast<int>(fd_), SHUT_RDWR);
  WantRead();
  Unlock();
}

bool LoopSocket::WriteAllNow() {
  // Descriptors, plain descriptors and write callbacks keep to the driver's
  // path, as does whatever a full socket or an error leaves: the driver
  // writes the rest and reports the error.
  if (outgoing_fds_.count != 0 || (flags_ & LOOP_SOCKET_PLAIN_IO) || write_callback_) return false;
  const size_t length = BufferLength(write_buffer_);
  const ssize_t n = send(static_cast<int>(fd_), BufferData(write_buffer_), length,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
  // A full socket or an error leaves the buffer as it was, so the driver's write meets the same
  // condition. MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE.
  if (n <= 0) return false;
  BufferConsume(write_buffer_, static_cast<size_t>(n), LOOP_SOCKET_COMPACT);
  release_large_storage(write_buffer_);
  // After a partial send the rest stays queued: of 5000 bytes with 3000 sent, 2000 remain, and
  // false makes Send schedule them.
  return static_cast<size_t>(n) == length;
}

void LoopSocket::OnWritable() {
  Lock();
  // With no write scheduled there is no reference to give back, so this path must not call Unref.
  if (!write_pending_) {
    Unlock();
    return;
  }
  write_pending_ = 0;
  if (BufferIsEmpty(write_buffer_) || write_failed_) {
    Unlock();
    Unref();
    return;
  }
  const char *data = BufferData(write_buffer_);
  const size_t length = BufferLength(write_buffer_);
  const int sock = static_cast<int>(fd_);
  ssize_t n;
  const int entry = fd_queue_pop(&outgoing_fds_);
  if (entry != -1) {
    const int passed = entry & ~LOOP_SOCKET_FD_CLOSE;
    // While further descriptors wait, just one byte goes with this one, which leaves bytes for the
    // others. Three descriptors queued with 100 bytes go out with 1, 1 and 98 bytes if each send
    // is complete.
    n = qor_socket_send_fd(sock, data, outgoing_fds_.count ? 1 : length, 0, passed);
    if (entry & LOOP_SOCKET_FD_CLOSE) close(passed);
  } else if (flags_ & LOOP_SOCKET_PLAIN_IO) {
    n = write(sock, data, length);
    // Recorded so that the error event below finds its reason in the same place as for the qor_
    // calls.
    if (n < 0) qor_lasterr_set(QOR_KIND_ERRNO, errno);
  } else {
    n = qor_socket_send(sock, data, length, 0);
  }

  if (n < 0) {
    loop_event_reason(this, LOOP_EV_WARNING, LOOP_EV_SOCKET_WRITE, qor_lasterr_code());
    // Stays set for good: later Sends only queue, and no write is scheduled again.
    write_failed_ = 1;
    NotifyWriteFailedAndUnlock();
    Unref();
    return;
  }
  loop_socket_drained_fn drained = nullptr;
  void *drained_data = nullptr;
  if (n > 0) {
    BufferConsume(write_buffer_, static_cast<size_t>(n), LOOP_SOCKET_COMPACT);
    release_large_storage(write_buffer_);
    // Runs with the lock held, unlike the drained callback below.
    if (write_callback_) write_callback_(this, write_data_);
    if (drained_callback_ && BufferLength(write_buffer_) <= drained_mark_) {
      // Copied out and cleared under the lock but called after it is released, so the callback can
      // send more or ask for another mark.
      drained = drained_callback_;
      drained_data = drained_data_;
      drained_callback_ = nullptr;
    }
  }
  if (static_cast<size_t>(n) < length) {
    write_pending_ = 1;
    // A new reference for the next write; the one at the end of the method belongs to the write
    // that just ran.
    Ref();
    WantWrite();
  }
  Unlock();
  if (drained) drained(this, drained_data);
  // Kept until after the drained callback, because this may be the last reference.
  Unref();
}

void LoopSocket::NotifyWriteFailedAndUnlock() {
  // An input that has already ended was reported on that path, so the owner is not told a second
  // time.
  if (BufferIsEof(read_buffer_)) {
    Unlock();
    return;
  }
  BufferSetEof(read_buffer_);
  Unlock();
  callback_(this, -1, user_);
}

void LoopSocket::OnReadable() {
  if (!callback_) abort();
  if (flags_ & LOOP_SOCKET_NOTIFY_ONLY) {
    callback_(this, -1, user_);
    return;
  }
  const int sock = static_cast<int>(fd_);
  if (!(flags_ & LOOP_SOCKET_CONNECTED)) {
    const int conn = qor_socket_accept(sock, nullptr);
    if (conn < 0) {
      // A failed accept is only logged; the listening socket carries on.
      loop_event_reason(this, LOOP_EV_WARNING, LOOP_EV_ACCEPT_FAILED, qor_lasterr_code());
    } else {
      callback_(nullptr, conn, user_);
    }
    return;
  }

  char area[4096];
  int passed = -1;
  ssize_t n;
  if (flags_ & LOOP_SOCKET_PLAIN_IO) {
    // A signal that interrupts the read is no fault of the connection, so the read is repeated.
    do n = read(sock, area, sizeof area);
    while (n < 0 && errno == EINTR);
    if (n < 0) qor_lasterr_set(QOR_KIND_ERRNO, errno);
  } else {
    do n = qor_socket_recv_fd(sock, area, sizeof area, 0, &passed);
    while (n < 0 && qor_lasterr_code() == QOR_E_INTERRUPTED);
  }

  if (n > 0) {
    if (!BufferAppend(read_buffer_, area, static_cast<size_t>(n))) loop_exit_out_of_memory();
    // With a limit of 4 and 4 descriptors waiting, a fifth is closed and the input ends. The bytes
    // that came with it stay in the buffer for the owner.
    if (passed != -1 && received_fd_limit_ != 0 && received_fds_.count >= received_fd_limit_) {
      close(passed);
      received_fds_overflowed_ = true;
      BufferSetEof(read_buffer_);
    } else if (passed != -1 && fd_queue_push(&received_fds_, passed) != 0) {
      loop_exit_out_of_memory();
    }
  } else {
    // An orderly end (n is 0) and a read error both end the input; only the error is logged.
    if (n < 0) loop_event_reason(this, LOOP_EV_WARNING, LOOP_EV_SOCKET_READ, qor_lasterr_code());
    BufferSetEof(read_buffer_);
  }
  PreNotify();
  callback_(this, -1, user_);
}

// Only marks the end and notifies: the descriptor itself stays open until CloseFd or the
// destructor.
void LoopSocket::Close() {
  BufferSetEof(read_buffer_);
  PreNotify();
  callback_(this, -1, user_);
}

size_t LoopSocket::PendingWriteBytes() {
  Lock();
  const size_t pending = BufferLength(write_buffer_);
  Unlock();
  return pending;
}

size_t LoopSocket::UnsentStorage() {
  Lock();
  const size_t storage = write_buffer_->capacity;
  Unlock();
  return storage;
}

void LoopSocket::ReleaseReadStorage() { release_large_storage(read_buffer_); }

bool LoopSocket::PeerGone() {
  Lock();
  bool gone = fd_ == -1;
  if (!gone) {
    // POLLRDHUP reports a peer that stopped sending even while unread bytes wait, and the zero
    // time-out keeps this from blocking. Holding the lock keeps CloseFd from closing the
    // descriptor meanwhile.
    pollfd watch{static_cast<int>(fd_), POLLRDHUP, 0};
    gone = poll(&watch, 1, 0) == 1 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  Unlock();
  return gone;
}

void LoopSocket::SetWriteLimit(size_t limit) {
  Lock();
  write_limit_ = limit;
  Unlock();
}

bool LoopSocket::WriteLimitReached() {
  Lock();
  const bool reached = write_limit_reached_;
  Unlock();
  return reached;
}

bool LoopSocket::NotifyWhenDrained(size_t mark, loop_socket_drained_fn callback, void *data) {
  Lock();
  // Being exactly at the mark counts as drained: for a mark of 1000, 1001 unsent bytes ask and
  // 1000 do not. A false answer also cancels an earlier ask.
  const bool asked = BufferLength(write_buffer_) > mark;
  drained_callback_ = asked ? callback : nullptr;
  drained_data_ = data;
  drained_mark_ = mark;
  Unlock();
  return asked;
}

int LoopSocket::TakeReceivedFd() {
  // The unclaimed ones are the oldest in the queue, and the oldest is what gets taken, so the
  // count falls first.
  if (unclaimed_fds_ > 0) --unclaimed_fds_;
  return fd_queue_pop(&received_fds_);
}

void LoopSocket::CloseReceivedFds() {
  for (int fd; (fd = fd_queue_pop(&received_fds_)) != -1;) close(fd);
  unclaimed_fds_ = 0;
}

void LoopSocket::CloseUnclaimedFds() {
  // Say a and b are waiting: the first call closes nothing and notes 2. If a is then taken and c
  // arrives, the count is 1, so the next call closes b, keeps c and notes 1.
  for (; unclaimed_fds_ > 0; --unclaimed_fds_) close(fd_queue_pop(&received_fds_));
  unclaimed_fds_ = received_fds_.count;
}

void LoopSocket::CloseFd() {
  Lock();
  if (fd_ == -1) {
    Unlock();
    return;
  }
  // Before the close, since the system may give the same number to the next descriptor opened, and
  // the driver would then watch that one.
  Detach();
  if (!(flags_ & LOOP_SOCKET_BORROWED_FD) && qor_socket_close(static_cast<int>(fd_)) != 0)
    loop_event_reason(this, LOOP_EV_WARNING, LOOP_EV_SOCKET_CLOSE, qor_lasterr_code());
  fd_ = -1;
  // A write scheduled before will never run now: its reference goes here.
  const bool scheduled = write_pending_ != 0;
  write_pending_ = 0;
  Unlock();
  // After the unlock, because the last release destroys the lock too.
  if (scheduled) Unref();
}
