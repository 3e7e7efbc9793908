// Loop timer wrapper: the watch does the timing, this keeps the callback's
// argument alive while it runs.
#include "ipc/eloop_timer.h"

#include "ipc/timer_watch.h"

void ELoopTimer::Init(u64 interval_ms, eloop_timer_fn callback, RefObj *arg) {
  callback_ = callback;
  if (arg) arg_ = arg;
  interval_ = interval_ms;
  watch_ = new ETimerWatch(interval_ms, Trampoline, this);
  watch_->Start();
}

void ELoopTimer::Start() {
  if (watch_ && interval_ != 0) watch_->Restart();
}

void ELoopTimer::Stop() {
  if (watch_) watch_->Stop();
}

void ELoopTimer::SetInterval(u64 interval_ms) {
  if (!watch_) return;
  interval_ = interval_ms;
  watch_->SetInterval(interval_ms);
}

ELoopTimer::~ELoopTimer() {
  if (!watch_) return;
  watch_->Unregister();
  watch_->Unref();
}

void ELoopTimer::Trampoline(void *user, const timespec *) {
  auto *timer = static_cast<ELoopTimer *>(user);
  // The callback may drop the last reference to the timer's owner, and the
  // owner the timer: nothing of the timer is touched after the call.
  RefObj *arg = timer->arg_;
  if (arg) arg->Ref();
  timer->callback_(timer, arg);
  if (arg) arg->Unref();
}
