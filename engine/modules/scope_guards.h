// Two small guards of the module wrappers: one calls a member function of an
// object when the scope ends (RefObj::Unref after each RefCounter::Get), the
// other unlocks a mutex. Either can be dismissed.
#pragma once

#include <pthread.h>

#include <type_traits>

template <typename T, typename R>
class ScopedMemberCall {
 public:
  ScopedMemberCall(R (T::*member)(), T *object) : member_(member), object_(object) {}
  ~ScopedMemberCall() {
    if (!dismissed_ && object_) (object_->*member_)();
  }
  ScopedMemberCall(const ScopedMemberCall &) = delete;
  ScopedMemberCall &operator=(const ScopedMemberCall &) = delete;
  void Dismiss() { dismissed_ = true; }

 private:
  bool dismissed_ = false;
  R (T::*member_)();
  T *object_;
};

template <typename Arg>
class ScopedMutexUnlock {
 public:
  explicit ScopedMutexUnlock(Arg *argument, void (*unlock)(Arg *) = nullptr)
      : unlock_(unlock), argument_(argument) {}
  ~ScopedMutexUnlock() {
    if (dismissed_) return;
    if (unlock_) {
      unlock_(argument_);
    } else if constexpr (std::is_same_v<Arg, pthread_mutex_t>) {
      pthread_mutex_unlock(argument_);
    }
  }
  ScopedMutexUnlock(const ScopedMutexUnlock &) = delete;
  ScopedMutexUnlock &operator=(const ScopedMutexUnlock &) = delete;
  void Dismiss() { dismissed_ = true; }

 private:
  bool dismissed_ = false;
  void (*unlock_)(Arg *);
  Arg *argument_;
};
