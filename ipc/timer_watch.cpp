// Loop timers: arming, re-arming and registration with the process loop.
#include "ipc/timer_watch.h"

#include "ipc/loop_event.h"
#include "ipc/mono_time.h"
#include "ipc/run_loop.h"

ETimerWatch::ETimerWatch(u64 interval_ms, etimer_fn callback, void *user)
    : interval_(interval_ms), callback_(callback), user_(user), loop_(run_loop_get(0)) {
  // The timer holds its loop until the destructor gives this reference back.
  loop_->Ref();
  lock_ = qor_lmutex_create();
  if (!lock_) loop_exit_out_of_memory();
}

ETimerWatch::~ETimerWatch() {
  qor_lmutex_destroy(lock_);
  loop_->Unref();
}

void ETimerWatch::Start() {
  Lock();
  if (interval_ != 0) {
    flags_.store(ETIMER_ARMED);
    // Rearm takes the lock again, so lock_ must allow nested locking by one thread.
    Rearm(monotonic_now());
  }
  registered_.store(1);
  Unlock();
  loop_->AddTimer(this);
}

void ETimerWatch::Restart() {
  Lock();
  flags_.fetch_or(ETIMER_ARMED);
  Rearm(monotonic_now());
  Unlock();
  loop_->Wake(true, true);
}

void ETimerWatch::Stop() {
  Lock();
  flags_.fetch_and(~ETIMER_ARMED);
  Unlock();
  loop_->Wake(false, false);
}

void ETimerWatch::Unregister() {
  registered_.store(0);
  loop_->RemoveTimer(this);
}

void ETimerWatch::SetInterval(u64 interval_ms) {
  Lock();
  // An expiry already set stays: armed at 10 s with 1000 ms, the timer is still due at 11 s.
  interval_ = interval_ms;
  Unlock();
}

void ETimerWatch::Rearm(const timespec &now) {
  Lock();
  next_expiry_ = timespec_add_ms(now, interval_);
  Unlock();
}

void ETimerWatch::Fire(const timespec &now) {
  callback_(user_, &now);
  // Only the expiry is set here, not the armed flag, so a Stop made inside the callback holds.
  Rearm(now);
}

timespec ETimerWatch::NextExpiry() {
  Lock();
  // Copied under the lock, so seconds and nanoseconds belong to the same arming.
  const timespec expiry = next_expiry_;
  Unlock();
  return expiry;
}
