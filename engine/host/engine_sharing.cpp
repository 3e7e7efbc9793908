// Use counts, retirement and publication of engine contexts. Every count
// change, every closing flag and every slot store happens under the one
// engine mutex, and the decision to unload is made under it too, so a
// retiring context is never counted after it was freed. Unloading itself
// runs outside the mutex: the module's stop entry may call back.
#include "engine/host/engine_sharing.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

#include "engine/host/instance_services.h"
#include "platform/qor_thread.h"
#include "platform/qor_time.h"

namespace {

// Every scan takes the engine mutex around each engine call it makes and
// holds it for a few instructions, from all scan workers at once: a waiter
// spins for a moment before it sleeps, where a plain mutex would pay a
// sleep and a wake-up in the kernel for most collisions.
class SpinningMutex {
 public:
  void lock() {
    if (pthread_mutex_lock(&mutex_) != 0) abort();
  }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

SpinningMutex engine_mutex;

constexpr int kRetireStep = 100;
constexpr int kRetireSleepUs = 100;

void unload_and_free(EngineContext *ctx) {
  engine_unload(ctx);
  free(ctx);
}

i64 users_of(EngineContext *ctx) {
  std::lock_guard<SpinningMutex> lock(engine_mutex);
  return ctx->use_count;
}

// Puts clone in the slot and hands back the context it replaced, counted
// for the caller, so that exactly one publisher retires each replaced one.
EngineContext *swap_into_slot(EngineSlot *slot, EngineContext *clone) {
  std::lock_guard<SpinningMutex> lock(engine_mutex);
  EngineContext *old = *slot;
  *slot = clone;
  if (old) ++old->use_count;
  return old;
}

void retire_replaced(EngineContext *old) {
  if (!old) return;
  engine_context_retire(old, 0);
  engine_context_release(old);
}

void *capture_instance() { return engine_thread_instance_get(); }
void install_instance(void *instance) {
  engine_thread_instance_set(static_cast<_t_zorvs_scanner_ *>(instance));
}

}  // namespace

EngineContext *engine_context_acquire(EngineContext *ctx) {
  if (!ctx) return nullptr;
  std::lock_guard<SpinningMutex> lock(engine_mutex);
  if (ctx->closing) return nullptr;
  ++ctx->use_count;
  return ctx;
}

EngineContext *engine_slot_acquire(EngineSlot *slot) {
  std::lock_guard<SpinningMutex> lock(engine_mutex);
  EngineContext *ctx = *slot;
  if (!ctx || ctx->closing) return nullptr;
  ++ctx->use_count;
  return ctx;
}

void engine_context_release(EngineContext *ctx) {
  if (!ctx) return;
  bool last;
  {
    std::lock_guard<SpinningMutex> lock(engine_mutex);
    --ctx->use_count;
    last = ctx->use_count <= 0 && ctx->closing;
  }
  if (last) unload_and_free(ctx);
}

void engine_context_retire(EngineContext *ctx, int timeout) {
  if (!ctx) return;
  {
    std::lock_guard<SpinningMutex> lock(engine_mutex);
    ++ctx->use_count;
    ctx->closing = 1;
  }
  int remaining = timeout;
  do {
    remaining -= kRetireStep;
    usleep(kRetireSleepUs);
  } while ((remaining > 0 || timeout == -1) && users_of(ctx) > 1);
  engine_context_release(ctx);
}

EngineContext *engine_context_clone(EngineContext *ctx, int unload_on_failure) {
  auto *copy = static_cast<EngineContext *>(malloc(sizeof(EngineContext)));
  if (!copy) {
    if (unload_on_failure) engine_unload(ctx);
    return nullptr;
  }
  memcpy(copy, ctx, sizeof *copy);
  return copy;
}

int engine_context_publish(EngineSlot *slot, EngineContext *ctx) {
  EngineContext *clone = engine_context_clone(ctx, 1);
  if (!clone) return 0;
  retire_replaced(swap_into_slot(slot, clone));
  return 1;
}

int engine_context_publish_if_newer(EngineSlot *slot, EngineContext *ctx, u8 *replaced) {
  *replaced = 0;
  EngineContext *current = engine_slot_acquire(slot);
  if (current && engine_loader_build(current) >= engine_loader_build(ctx)) {
    engine_context_release(current);
    engine_unload(ctx);
    return 1;
  }
  EngineContext *clone = engine_context_clone(ctx, 1);
  if (!clone) {
    engine_context_release(current);
    return current ? 1 : 0;
  }
  EngineContext *old = swap_into_slot(slot, clone);
  engine_context_release(current);
  retire_replaced(old);
  *replaced = 1;
  return 1;
}

void engine_slot_retire(EngineSlot *slot) { retire_replaced(swap_into_slot(slot, nullptr)); }

_qor_tsd_t_ *g_tsd = nullptr;

bool engine_thread_key_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_tsd = qor_tsd_create();
    if (g_tsd) qor_thread_set_context_hooks(capture_instance, install_instance);
    // Modules reach the instance services only once an instance exists.
    engine_host_services_install();
  });
  return g_tsd != nullptr;
}

_t_zorvs_scanner_ *engine_thread_context() { return engine_thread_instance_get(); }

_t_zorvs_scanner_ *engine_thread_instance_get() {
  return g_tsd ? static_cast<_t_zorvs_scanner_ *>(qor_tsd_get(g_tsd)) : nullptr;
}

void engine_thread_instance_set(_t_zorvs_scanner_ *instance) {
  if (g_tsd) qor_tsd_set(g_tsd, instance);
}
