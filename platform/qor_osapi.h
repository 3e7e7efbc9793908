// Scoped C++ wrappers over the qor_ layer's primitives.
#pragma once

#include "platform/qor_sync.h"

namespace QorOsApi {

// A recursive mutex; creating it throws std::runtime_error when the
// primitive cannot be made.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  void Lock();
  void Unlock();

 private:
  _qor_lmutex_t_ *mutex_;
};

}  // namespace QorOsApi
