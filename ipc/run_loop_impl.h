// The two run-loop implementations and their watches, for the loop's own
// files only.
#pragma once

#include <sys/epoll.h>

#include "ipc/io_watch.h"
#include "ipc/run_loop.h"

ERunLoop *run_loop_create_epoll();
ERunLoop *run_loop_create_select();

class ERunLoopEpoll : public ERunLoop {
 public:
  ERunLoopEpoll();
  void AddWatch(EIOWatch *watch) override;
  void RemoveWatch(EIOWatch *watch) override;
  void Run() override;

  int EpollFd() const { return epoll_fd_; }

 private:
  ~ERunLoopEpoll() override;
  void ReleaseRemoved();

  int epoll_fd_;
  struct_list *removals_;  // released at the end of the current pass
  u64 watch_count_ = 1;    // the wake pipe counts
};

class EIOWatchEpoll : public EIOWatch {
 public:
  EIOWatchEpoll(long fd, eio_watch_fn callback, void *user, bool owns_fd);
  void SetEdgeTriggered() override;
  void ClearEdgeTriggered() override;
  void WantWrite() override;
  void StopWrite() override;
  void WantRead() override;
  void StopRead() override;

  // Loop side, under the watch's lock: enter or leave the epoll set.
  void Register();
  void Unregister();

 private:
  void SetBits(u32 bits);
  void ClearBits(u32 bits);
  // Brings the epoll set in line with the mask while the watch is started.
  void Sync();

  bool in_set_ = false;
};

class ERunLoopSelect : public ERunLoop {
 public:
  ERunLoopSelect();
  void AddWatch(EIOWatch *watch) override;
  void RemoveWatch(EIOWatch *watch) override;
  void Run() override;

 private:
  ~ERunLoopSelect() override;

  struct_list *watches_;  // each entry holds a reference
};

class EIOWatchSelect : public EIOWatch {
 public:
  EIOWatchSelect(long fd, eio_watch_fn callback, void *user, bool owns_fd);
  void WantWrite() override;
  void StopWrite() override;
  void WantRead() override;
  void StopRead() override;

 private:
  void Change(u32 set, u32 clear);
};
