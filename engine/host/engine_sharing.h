// Sharing loaded engine contexts between threads: use counts under one
// process-wide engine mutex, retiring a context without waiting for its
// users, publishing replacements into slots, and the per-thread pointer to
// the engine instance a thread is calling into the engine for.
#pragma once

#include "engine/host/engine_context.h"
#include "platform/qor_tsd.h"

// A word that holds a published context or none. Published contexts live
// in heap blocks of their own; the slot owns no use count.
using EngineSlot = EngineContext *;

// ctx with one more user, or none when ctx is none or closing.
EngineContext *engine_context_acquire(EngineContext *ctx);
// The slot's context with one more user, read and counted in one step.
EngineContext *engine_slot_acquire(EngineSlot *slot);
// One user fewer; the last user of a closing context unloads and frees it.
void engine_context_release(EngineContext *ctx);
// Stops new users and drops the slot's share; timeout is counted in steps
// of 100 (each a 100-microsecond sleep), -1 for no limit.
void engine_context_retire(EngineContext *ctx, int timeout);
// A heap copy of ctx; none when memory is short (ctx is then unloaded when
// unload_on_failure is set).
EngineContext *engine_context_clone(EngineContext *ctx, int unload_on_failure);
// Installs a copy of ctx in the slot and retires the context it replaced:
// 1, or 0 when ctx could not be copied (it is unloaded then). The caller
// frees its own record but does not unload it.
int engine_context_publish(EngineSlot *slot, EngineContext *ctx);
// As engine_context_publish when ctx's loader build is higher than the
// slot's; otherwise ctx is unloaded. 1 when the slot holds a usable context;
// *replaced says whether ctx was installed.
int engine_context_publish_if_newer(EngineSlot *slot, EngineContext *ctx, u8 *replaced);
// Empties the slot and retires the context it held, if any.
void engine_slot_retire(EngineSlot *slot);

// Releases a context when it leaves scope.
class EngineContextUse {
 public:
  explicit EngineContextUse(EngineContext *ctx) : ctx_(ctx) {}
  ~EngineContextUse() { engine_context_release(ctx_); }
  EngineContextUse(const EngineContextUse &) = delete;
  EngineContextUse &operator=(const EngineContextUse &) = delete;
  EngineContext *get() const { return ctx_; }

 private:
  EngineContext *ctx_;
};

// --- the thread's engine instance ---

struct _t_zorvs_scanner_;

// The key of the thread's engine instance; none until the first instance
// creates it.
extern _qor_tsd_t_ *g_tsd;
// Creates the key once and registers the platform layer's thread hooks,
// so that threads it starts inherit their creator's instance. False when
// the key cannot be made.
bool engine_thread_key_init();
// The calling thread's instance; none without a key or a value.
_t_zorvs_scanner_ *engine_thread_context();
_t_zorvs_scanner_ *engine_thread_instance_get();
void engine_thread_instance_set(_t_zorvs_scanner_ *instance);
