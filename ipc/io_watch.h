// A descriptor watched by the process's run loop: readiness goes to a
// callback according to an interest mask. Write interest is one-shot: the
// loop clears it before it reports writability.
#pragma once

#include <atomic>

#include "ipc/refobj.h"
#include "platform/qor_sync.h"

class ERunLoop;

// kind: EIO_READABLE or EIO_WRITABLE.
using eio_watch_fn = void (*)(int kind, void *user);
enum { EIO_READABLE = 0, EIO_WRITABLE = 1 };

// Interest bits of the epoll watch (the epoll event bits) and of the select
// watch.
enum : u32 {
  EIO_EPOLL_READ = 0x1,
  EIO_EPOLL_WRITE = 0x4,
  EIO_EPOLL_EDGE = 0x80000000u,
  EIO_SELECT_READ = 0x1,
  EIO_SELECT_WRITE = 0x2,
};

class EIOWatch : public RefObj {
 public:
  // Hands the watch to the loop; starting a started watch aborts.
  void Start();
  // Takes the watch out of the loop at once; the loop's reference goes at
  // the end of its current pass. A borrowed descriptor may be closed after.
  void Stop();

  // Edge-triggered reporting; the select watch offers none and only warns.
  virtual void SetEdgeTriggered();
  virtual void ClearEdgeTriggered();
  virtual void WantWrite() = 0;
  virtual void StopWrite() = 0;
  virtual void WantRead() = 0;
  virtual void StopRead() = 0;

  void Notify(int kind) { callback_(kind, user_); }

  u32 Mask() const { return mask_.load(); }
  bool IsStarted() const { return started_.load() != 0; }
  long Fd() const { return fd_; }
  void Lock() { qor_lmutex_lock(lock_); }
  void Unlock() { qor_lmutex_unlock(lock_); }

 protected:
  EIOWatch(long fd, eio_watch_fn callback, void *user, bool owns_fd);
  // Closes an owned descriptor and releases the loop.
  ~EIOWatch() override;

  long fd_;
  eio_watch_fn callback_;
  void *user_;
  std::atomic<u32> started_{0};
  ERunLoop *loop_;
  std::atomic<u32> mask_{0};
  _qor_lmutex_t_ *lock_;
  bool owns_fd_;
};

// A watch that owns fd: the watch's destruction closes it.
EIOWatch *eio_watch_create(long fd, eio_watch_fn callback, void *user);
// A watch on a descriptor that stays its owner's and is never closed by the
// watch. The owner stops the watch before it closes the descriptor, so a
// number the system hands out again is never watched or closed by mistake.
EIOWatch *eio_watch_create_borrowed(long fd, eio_watch_fn callback, void *user);
