// Timers of the run loop: a started timer calls its owner back on the loop's
// thread once its interval has passed and re-arms itself from the time of
// that dispatch, until it is stopped.
#pragma once

#include <atomic>
#include <ctime>

#include "ipc/refobj.h"
#include "platform/qor_sync.h"

class ERunLoop;

// now: the time of the dispatch, the same for every timer it fires.
using etimer_fn = void (*)(void *user, const timespec *now);

enum : u32 { ETIMER_ARMED = 0x1 };

class ETimerWatch : public RefObj {
 public:
  ETimerWatch(u64 interval_ms, etimer_fn callback, void *user);

  // Registers the timer with the loop, armed unless the interval is 0.
  void Start();
  // Arms the timer again, counting from now.
  void Restart();
  // Disarms the timer; it stays registered and can be restarted.
  void Stop();
  // Takes the timer out of the loop; owners do this before their last Unref.
  void Unregister();
  // Takes effect at the next arming.
  void SetInterval(u64 interval_ms);
  // Next expiry = now + interval.
  void Rearm(const timespec &now);
  // Calls the owner back, then re-arms from now.
  void Fire(const timespec &now);

  u32 Flags() const { return flags_.load(); }
  bool IsRegistered() const { return registered_.load() != 0; }
  timespec NextExpiry();
  void Lock() { qor_lmutex_lock(lock_); }
  void Unlock() { qor_lmutex_unlock(lock_); }

 private:
  ~ETimerWatch() override;

  u64 interval_;
  etimer_fn callback_;
  void *user_;
  std::atomic<u32> registered_{0};
  ERunLoop *loop_;
  std::atomic<u32> flags_{0};
  _qor_lmutex_t_ *lock_;
  timespec next_expiry_{0, 0};
};
