// The Linux run loop: one epoll set holds the self-pipe and every started
// watch whose interest mask is not empty.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ipc/loop_event.h"
#include "ipc/run_loop_impl.h"

ERunLoop *run_loop_create_epoll() { return new ERunLoopEpoll(); }

namespace {

// The self-pipe's tag in the epoll set: the loop's own address, which no
// watch can have.
void *pipe_marker(ERunLoop *loop) { return loop; }

void ctl_or_abort(int epoll_fd, int op, long fd, u32 events, void *data) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = data;
  if (epoll_ctl(epoll_fd, op, static_cast<int>(fd), &ev) != 0) abort();
}

}  // namespace

ERunLoopEpoll::ERunLoopEpoll() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) abort();
  removals_ = ListNew("removed watches", nullptr);
  if (!removals_) abort();
  ctl_or_abort(epoll_fd_, EPOLL_CTL_ADD, WakeReadFd(), EPOLLIN, pipe_marker(this));
}

ERunLoopEpoll::~ERunLoopEpoll() {
  close(epoll_fd_);
  ListFree(removals_);
}

// The reference is taken before registration because the epoll set stores the bare pointer. The
// count changes under the loop lock after the watch's lock was released, as the lock order
// demands.
void ERunLoopEpoll::AddWatch(EIOWatch *watch) {
  watch->Ref();
  watch->Lock();
  static_cast<EIOWatchEpoll *>(watch)->Register();
  watch->Unlock();
  qor_lmutex_lock(lock_);
  ++watch_count_;
  qor_lmutex_unlock(lock_);
  Wake(false, false);
}

void ERunLoopEpoll::RemoveWatch(EIOWatch *watch) {
  // Out of the set at once: the owner may close or reuse the descriptor as
  // soon as Stop returns, and a stopped watch must not keep the loop busy.
  watch->Lock();
  static_cast<EIOWatchEpoll *>(watch)->Unregister();
  watch->Unlock();
  qor_lmutex_lock(lock_);
  // The loop's reference moves to this list. The watch also stays in watch_count_ until
  // ReleaseRemoved, so the event array is never sized too small for it.
  if (ListTryInsertAfter(removals_, nullptr, watch) != 0) abort();
  qor_lmutex_unlock(lock_);
  Wake(false, false);
}

// Pops one watch per lock round and releases it unlocked, since the last reference destroys the
// watch and may close its descriptor. A null pop means the list is empty.
void ERunLoopEpoll::ReleaseRemoved() {
  for (;;) {
    qor_lmutex_lock(lock_);
    auto *watch = static_cast<EIOWatch *>(ListPopFront(removals_));
    if (watch) --watch_count_;
    qor_lmutex_unlock(lock_);
    if (!watch) return;
    watch->Unref();
  }
}

void ERunLoopEpoll::Run() {
  EnterRun();
  epoll_event *events = nullptr;
  u64 capacity = 0;
  while (IsRunning()) {
    qor_lmutex_lock(lock_);
    // The count starts at 1 for the pipe and the capacity at 0, so the first pass allocates and
    // epoll_wait never gets a zero size, which it rejects. With two watches added there is room
    // for 3 events. The array grows but does not shrink.
    if (watch_count_ > capacity) {
      auto *grown = static_cast<epoll_event *>(realloc(events, watch_count_ * sizeof *events));
      if (!grown) loop_exit_out_of_memory();
      events = grown;
      capacity = watch_count_;
    }
    qor_lmutex_unlock(lock_);

    int n = epoll_wait(epoll_fd_, events, static_cast<int>(capacity), WaitTimeout());
    if (n < 0) {
      if (errno != EINTR) abort();
      // An interrupted wait counts as a pass without events, so a Stop from a signal handler and
      // due timers are still noticed.
      n = 0;
    }
    for (int i = 0; i < n; ++i) {
      const u32 got = events[i].events;
      if (events[i].data.ptr == pipe_marker(this)) {
        ReadWakePipe();
        continue;
      }
      // Watches removed in this pass stay alive until ReleaseRemoved.
      auto *watch = static_cast<EIOWatch *>(events[i].data.ptr);
      // State is copied under the lock and the lock released before Notify, because callbacks
      // change interest through methods that take it. Both reports below use this copy, so
      // stopping the watch in the read callback does not cancel the write report.
      watch->Lock();
      const bool started = watch->IsStarted();
      const u32 mask = watch->Mask();
      watch->Unlock();
      if (got & EPOLLIN) {
        if (!started) continue;
        if (mask & EIO_EPOLL_READ) watch->Notify(EIO_READABLE);
      }
      if ((got & EPOLLOUT) && started && (mask & EIO_EPOLL_WRITE)) {
        // Write interest is cleared before the callback, so a callback that calls WantWrite again
        // keeps its request. In the other order it would be wiped out.
        watch->StopWrite();
        watch->Notify(EIO_WRITABLE);
      }
    }
    // Must follow the event loop above, whose array still holds bare pointers to removed watches.
    // Watches removed by the timer callbacks below wait for the next pass.
    ReleaseRemoved();
    DispatchTimers(false);
  }
  free(events);
}

EIOWatchEpoll::EIOWatchEpoll(long fd, eio_watch_fn callback, void *user, bool owns_fd)
    : EIOWatch(fd, callback, user, owns_fd) {
  mask_.store(EIO_EPOLL_READ);
}

// Runs under the watch's lock. An empty mask leaves the set altogether, because epoll reports
// errors and hang-ups even for an empty mask and would keep the loop spinning. For a started
// watch, read to read and write is a MOD, dropping both a DEL, and asking for write again an ADD.
void EIOWatchEpoll::Sync() {
  if (!started_.load() || fd_ < 0) return;
  const int epoll_fd = static_cast<ERunLoopEpoll *>(loop_)->EpollFd();
  const u32 mask = mask_.load();
  if (mask != 0) {
    ctl_or_abort(epoll_fd, in_set_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_, mask, this);
    in_set_ = true;
  } else if (in_set_) {
    ctl_or_abort(epoll_fd, EPOLL_CTL_DEL, fd_, 0, this);
    in_set_ = false;
  }
}

// Sync does nothing before started_ is set, so the watch has to be marked started before it
// reaches AddWatch.
void EIOWatchEpoll::Register() {
  if (!in_set_) Sync();
}

void EIOWatchEpoll::Unregister() {
  if (!in_set_) return;
  in_set_ = false;
  epoll_event ev{};
  // A borrowed descriptor closed too early is already gone from the set.
  if (epoll_ctl(static_cast<ERunLoopEpoll *>(loop_)->EpollFd(), EPOLL_CTL_DEL,
                static_cast<int>(fd_), &ev) != 0 &&
      errno != ENOENT && errno != EBADF)
    abort();
}

// Mask and epoll set change under one lock, so two threads altering interest cannot leave the set
// with an outdated mask.
void EIOWatchEpoll::SetBits(u32 bits) {
  Lock();
  mask_.fetch_or(bits);
  Sync();
  Unlock();
  loop_->Wake(false, false);
}

void EIOWatchEpoll::ClearBits(u32 bits) {
  Lock();
  mask_.fetch_and(~bits);
  Sync();
  Unlock();
  loop_->Wake(false, false);
}

void EIOWatchEpoll::SetEdgeTriggered() { SetBits(EIO_EPOLL_EDGE); }
void EIOWatchEpoll::ClearEdgeTriggered() { ClearBits(EIO_EPOLL_EDGE); }
void EIOWatchEpoll::WantWrite() { SetBits(EIO_EPOLL_WRITE); }
void EIOWatchEpoll::StopWrite() { ClearBits(EIO_EPOLL_WRITE); }
void EIOWatchEpoll::WantRead() { SetBits(EIO_EPOLL_READ); }
void EIOWatchEpoll::StopRead() { ClearBits(EIO_EPOLL_READ); }
