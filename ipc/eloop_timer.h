// A repeating timer on the process run loop that calls its owner back with
// a reference-counted argument, kept alive for the length of each call.
#pragma once

#include "ipc/refobj.h"
#include "platform/types.h"

class ELoopTimer;
class ETimerWatch;

using eloop_timer_fn = void (*)(ELoopTimer *timer, RefObj *arg);

class ELoopTimer : public RefObj {
 public:
  // One reference, the creator's; nothing happens until Init.
  ELoopTimer() = default;

  // Sets the callback and argument (the timer holds no reference to it;
  // NULL keeps the earlier one) and starts the timer, armed unless the
  // interval is 0.
  void Init(u64 interval_ms, eloop_timer_fn callback, RefObj *arg);
  // Arms the timer again, counting from now; an interval of 0 leaves it
  // unarmed.
  void Start();
  void Stop();
  // Takes effect at the next arming.
  void SetInterval(u64 interval_ms);

 private:
  ~ELoopTimer() override;
  static void Trampoline(void *timer, const timespec *now);

  eloop_timer_fn callback_ = nullptr;
  RefObj *arg_ = nullptr;
  u64 interval_ = 0;
  ETimerWatch *watch_ = nullptr;
};
