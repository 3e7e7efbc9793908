// Use count and module registry of the qor_ layer.
#include "platform/qor_init.h"

#include <pthread.h>

#include <cstdlib>

namespace {

constexpr int kMaxModules = 10;

pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;
int user_count = 0;
qor_layer_module *modules[kMaxModules];
int module_count = 0;

void registry_lock() {
  if (pthread_mutex_lock(&registry_mutex) != 0) abort();
}

void registry_unlock() {
  if (pthread_mutex_unlock(&registry_mutex) != 0) abort();
}

}  // namespace

int qor_init() {
  registry_lock();
  ++user_count;
  registry_unlock();
  return 0;
}

int qor_fini() {
  registry_lock();
  if (--user_count < 0) abort();
  if (user_count == 0) {
    for (int i = 0; i < module_count; ++i) {
      qor_layer_module *m = modules[i];
      if (m->initialised.load(std::memory_order_relaxed) == 0) abort();
      if (m->fini) m->fini();
      m->initialised.store(0, std::memory_order_release);
      modules[i] = nullptr;
    }
    module_count = 0;
  }
  return pthread_mutex_unlock(&registry_mutex);
}

int qor_module_register(qor_layer_module *module) {
  // Fast path: an initialised module's state is published by the release
  // store below, so its users can go on without the registry lock.
  if (module->initialised.load(std::memory_order_acquire)) return 0;
  registry_lock();
  int result = 0;
  if (!module->initialised.load(std::memory_order_relaxed)) {
    if (module->init() != 0) {
      result = 1;
    } else {
      if (module_count == kMaxModules) abort();
      modules[module_count++] = module;
      module->initialised.store(1, std::memory_order_release);
    }
  }
  registry_unlock();
  return result;
}
