// The process's run loop: one thread waits for readiness of watched
// descriptors and for timer expiries and calls their owners back. Other
// threads change watches and timers under the objects' own locks, take the
// loop lock only for list changes, and wake the loop through its self-pipe.
// Lock order: a watch's or timer's lock and the loop lock are never held
// together.
#pragma once

#include <pthread.h>

#include <atomic>
#include <ctime>

#include "ipc/refobj.h"
#include "platform/list.h"
#include "platform/qor_sync.h"

class EIOWatch;
class ETimerWatch;

class ERunLoop : public RefObj {
 public:
  // The loop takes a reference to the watch and reports its readiness.
  virtual void AddWatch(EIOWatch *watch) = 0;
  // The loop drops the watch; its reference is released once no pass can
  // still name the watch.
  virtual void RemoveWatch(EIOWatch *watch) = 0;
  // Runs passes until Stop; every watch and timer callback runs on the
  // calling thread, without the loop's or the object's lock.
  virtual void Run() = 0;

  // Writes one wake byte, "T" when the timer set changed, else "W"; nothing
  // when force is false and the caller is the loop's own thread.
  void Wake(bool force, bool timers);
  // Ends Run after the current pass. Safe from a signal handler.
  void Stop();

  // The loop takes a reference to the timer and runs a forced dispatch.
  void AddTimer(ETimerWatch *timer);
  void RemoveTimer(ETimerWatch *timer);

  // Runs the timer dispatch while the loop is running: unforced only once
  // the next expiry has passed, forced always. Loop thread only.
  void DispatchTimers(bool force);
  // The dispatch proper with a given now: fires every registered, armed
  // timer whose expiry is strictly earlier and recomputes the next expiry.
  void DispatchTimersAt(const timespec &now);
  bool HasNextExpiry() const { return has_next_expiry_; }
  bool IsRunning() const { return running_.load() != 0; }
  timespec NextExpiry() const { return next_expiry_; }

 protected:
  ERunLoop();
  ~ERunLoop() override;

  // Marks the loop running on the calling thread.
  void EnterRun();
  // Milliseconds to wait for the next timer expiry, -1 without one.
  int WaitTimeout() const;
  // Drains the self-pipe once and acts on the wake bytes read.
  void ReadWakePipe();
  int WakeReadFd() const { return wake_pipe_[0]; }

  _qor_lmutex_t_ *lock_;

 private:
  struct_list *timers_;
  std::atomic<pthread_t> owner_;
  std::atomic<int> running_{0};
  // A "T" that found the pipe full; the pending bytes bring the loop round.
  std::atomic<int> timers_pending_{0};
  bool has_next_expiry_ = false;
  timespec next_expiry_{0, 0};
  int wake_pipe_[2];
};

// The process's loop, created on first use (epoll on Linux, select
// elsewhere). With recreate a present loop is replaced: released when this
// process created it, merely dropped in a child after fork(). The pointer
// is the process's; callers that keep it take their own reference.
ERunLoop *run_loop_get(int recreate);
// True when the system is Linux (asked once).
bool run_loop_use_epoll();
// Overrides that choice for loops and watches created afterwards; lets the
// portable loop be exercised on Linux.
void run_loop_set_use_epoll(bool use_epoll);
