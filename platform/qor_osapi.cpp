// Scoped wrappers over the qor_ layer's primitives.
#include "platform/qor_osapi.h"

#include <stdexcept>

namespace QorOsApi {

Mutex::Mutex() : mutex_(qor_lmutex_create()) {
  if (!mutex_) throw std::runtime_error("");
}

Mutex::~Mutex() { qor_lmutex_destroy(mutex_); }

void Mutex::Lock() { qor_lmutex_lock(mutex_); }

void Mutex::Unlock() { qor_lmutex_unlock(mutex_); }

}  // namespace QorOsApi
