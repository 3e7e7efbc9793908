// The portable run loop: the descriptor sets are rebuilt from the watches'
// masks in every pass.
#include <cstdlib>

#include "ipc/loop_event.h"
#include "ipc/run_loop_impl.h"
#include "platform/lasterr.h"
#include "platform/qor_socket.h"

ERunLoop *run_loop_create_select() { return new ERunLoopSelect(); }

ERunLoopSelect::ERunLoopSelect() {
  watches_ = ListNew("watches", nullptr);
  if (!watches_) abort();
}

ERunLoopSelect::~ERunLoopSelect() {
  while (ListCount(watches_) != 0) static_cast<EIOWatch *>(ListPopFront(watches_))->Unref();
  ListFree(watches_);
}

void ERunLoopSelect::AddWatch(EIOWatch *watch) {
  qor_lmutex_lock(lock_);
  if (ListTryInsertAfter(watches_, nullptr, watch) != 0) abort();
  watch->Ref();
  qor_lmutex_unlock(lock_);
  Wake(false, false);
}

// Unlike the epoll loop, this drops the loop's reference at once. A pass under way holds
// references of its own, so a watch removed from a callback stays valid until that pass is done
// with it.
void ERunLoopSelect::RemoveWatch(EIOWatch *watch) {
  qor_lmutex_lock(lock_);
  const size_t before = ListCount(watches_);
  ListRemoveData(watches_, watch, 0);
  const bool listed = ListCount(watches_) != before;
  qor_lmutex_unlock(lock_);
  if (listed) watch->Unref();
  Wake(false, false);
}

void ERunLoopSelect::Run() {
  EnterRun();
  qor_select_set *set = qor_select_create();
  struct_list *pass = ListNew("pass watches", nullptr);
  if (!set || !pass) abort();
  while (IsRunning()) {
    // The wait overwrites the sets with its results, so they are filled afresh from the current
    // masks.
    qor_select_clear(set);
    qor_lmutex_lock(lock_);
    // Copies the list into pass with a reference each, so that callbacks can later run without the
    // loop lock. The watches' own locks are not taken here, in keeping with the lock order.
    for (list_item *it = ListFirst(watches_); it; it = ListNext(it)) {
      auto *watch = static_cast<EIOWatch *>(ListItemData(it));
      if (ListTryInsertAfter(pass, nullptr, watch) != 0) abort();
      watch->Ref();
      // A watch skipped here is still in pass, so its reference is released below like the others.
      if (watch->Fd() == -1 || !watch->IsStarted()) continue;
      const int fd = static_cast<int>(watch->Fd());
      if (watch->Mask() & EIO_SELECT_READ) qor_select_add(set, 0, fd);
      if (watch->Mask() & EIO_SELECT_WRITE) qor_select_add(set, 1, fd);
    }
    qor_lmutex_unlock(lock_);
    qor_select_add(set, 0, WakeReadFd());

    if (qor_select_wait(set, WaitTimeout(), nullptr) < 0) {
      const unsigned code = qor_lasterr_code();
      if (code != QOR_E_INTERRUPTED)
        loop_event_reason(nullptr, LOOP_EV_WARNING, LOOP_EV_SELECT_FAILED, code);
      // After a failed wait the sets still hold the requests, not results. Clearing them keeps
      // each watch from being reported as ready, while timers still get their turn.
      qor_select_clear(set);
    }
    while (ListCount(pass) != 0) {
      auto *watch = static_cast<EIOWatch *>(ListPopFront(pass));
      // Checked again because a callback earlier in this pass may have stopped this watch.
      if (watch->Fd() != -1 && watch->IsStarted()) {
        const int fd = static_cast<int>(watch->Fd());
        // Taken before the read callback, which may stop the watch or alter its interest; the
        // write report of this pass is then still delivered.
        const bool writable = qor_select_isset(set, 1, fd);
        if (qor_select_isset(set, 0, fd)) watch->Notify(EIO_READABLE);
        if (writable) {
          // Cleared before the callback, so that a WantWrite made inside it survives.
          watch->StopWrite();
          watch->Notify(EIO_WRITABLE);
        }
      }
      watch->Unref();
    }
    // Wake bytes come after the watches, so timers added by a watch callback during this pass can
    // already be seen here if the pipe was reported readable.
    if (qor_select_isset(set, 0, WakeReadFd())) ReadWakePipe();
    DispatchTimers(false);
  }
  ListFree(pass);
  qor_select_destroy(set);
}

EIOWatchSelect::EIOWatchSelect(long fd, eio_watch_fn callback, void *user, bool owns_fd)
    : EIOWatch(fd, callback, user, owns_fd) {
  mask_.store(EIO_SELECT_READ);
}

// The load and the store are two steps, and the lock keeps concurrent changes from losing each
// other's bits. A select already waiting uses the old sets, so the wake byte is what makes a
// change from another thread take effect.
void EIOWatchSelect::Change(u32 set, u32 clear) {
  Lock();
  mask_.store((mask_.load() | set) & ~clear);
  Unlock();
  loop_->Wake(false, false);
}

void EIOWatchSelect::WantWrite() { Change(EIO_SELECT_WRITE, 0); }
void EIOWatchSelect::StopWrite() { Change(0, EIO_SELECT_WRITE); }
void EIOWatchSelect::WantRead() { Change(EIO_SELECT_READ, 0); }
void EIOWatchSelect::StopRead() { Change(0, EIO_SELECT_READ); }
