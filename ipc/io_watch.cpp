// The watch's common part: lifetime, start and stop, and creation of the
// implementation that matches the process's loop.
#include "ipc/io_watch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ipc/loop_event.h"
#include "ipc/run_loop_impl.h"
#include "platform/event_log_args.h"

// The reference taken on the loop keeps it alive for as long as the watch exists, even while the
// watch is stopped.
EIOWatch::EIOWatch(long fd, eio_watch_fn callback, void *user, bool owns_fd)
    : fd_(fd), callback_(callback), user_(user), loop_(run_loop_get(0)), owns_fd_(owns_fd) {
  loop_->Ref();
  lock_ = qor_lmutex_create();
  if (!lock_) loop_exit_out_of_memory();
}

EIOWatch::~EIOWatch() {
  qor_lmutex_destroy(lock_);
  if (owns_fd_ && fd_ != -1) close(static_cast<int>(fd_));
  loop_->Unref();
}

// started_ changes under the lock, so of two concurrent calls one aborts. The lock is released
// before the loop is called.
void EIOWatch::Start() {
  Lock();
  if (started_.load()) abort();
  started_.store(1);
  Unlock();
  loop_->AddWatch(this);
}

// The exchange lets one caller see the change from 1 to 0, so a repeated Stop, or one without a
// Start, leaves the loop alone.
void EIOWatch::Stop() {
  Lock();
  const bool was_started = started_.exchange(0) != 0;
  Unlock();
  if (was_started) loop_->RemoveWatch(this);
}

// Default for watches that don't override it: the mode stays as it is and an EINVAL warning is
// logged.
void EIOWatch::SetEdgeTriggered() {
  loop_event_plain(LOOP_EV_WARNING, qor_errno_to_event_id(EINVAL));
}

void EIOWatch::ClearEdgeTriggered() {
  loop_event_plain(LOOP_EV_WARNING, qor_errno_to_event_id(EINVAL));
}

namespace {

// The class has to match the mechanism the loop runs on, since the two kinds use different
// interest bits: write is 0x4 for epoll and 0x2 for select.
EIOWatch *create(long fd, eio_watch_fn callback, void *user, bool owns_fd) {
  if (run_loop_use_epoll()) return new EIOWatchEpoll(fd, callback, user, owns_fd);
  return new EIOWatchSelect(fd, callback, user, owns_fd);
}

}  // namespace

EIOWatch *eio_watch_create(long fd, eio_watch_fn callback, void *user) {
  return create(fd, callback, user, true);
}

EIOWatch *eio_watch_create_borrowed(long fd, eio_watch_fn callback, void *user) {
  return create(fd, callback, user, false);
}
