// Services for the calling thread's engine instance: module contexts, the
// instance's update lock, the guarded delivery calls, the translator
// operations, and the table the dispatcher is given.
#include "engine/host/instance_services.h"

#include <iterator>

#include "engine/host/delivery.h"
#include "engine/host/engine_db.h"
#include "engine/host/engine_kind_wrappers.h"
#include "engine/host/engine_operations.h"
#include "engine/services/host_services.h"
#include "engine/services/service_result.h"
#include "engine/services/service_slots.h"

namespace instance_service {

namespace {

// Gives modules counted access to engine contexts and forwards their calls to operations on the
// thread's instance. Calls arrive through the table at the end, which pairs service ids with
// adapters made by SlotCall. A forwarding function finds the instance, obtains a context, runs the
// operation and releases the context again, directly or through a helper. Contexts handed to a
// module stay acquired until the module releases them. The update lock is shared between the
// guarded operations and the explicit lock and unlock services.
constexpr int kContextVersion = 1;

// A context without an interface gives a null entry instead of a failure, so callers of the
// acquire services can receive SVC_OK with a null op_entry.
void *operation_entry(EngineContext *ctx) {
  return ctx->iface ? reinterpret_cast<void *>(ctx->iface->operation) : nullptr;
}

// Writes both outputs together after a successful acquire, so a refused request leaves the
// caller's variables untouched.
u32 hand_out(EngineContext *acquired, EngineContext **ctx, void **op_entry) {
  *ctx = acquired;
  *op_entry = operation_entry(acquired);
  return SVC_OK;
}

// An operation on the instance's scanner under its update lock; an
// exception escaping the module becomes 5001.
template <typename... Params, typename... Args>
u32 guarded_call(u32 (*op)(EngineContext *, Params...), Args... args) {
  // The parameter types of op and of the arguments are deduced separately, so the arguments
  // convert when op is called rather than having to match exactly.
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NOT_INITIALISED;
  // The mutex is recursive, so a thread that already holds it through InstanceLock can still make
  // a guarded call.
  std::lock_guard<std::recursive_mutex> hold(instance->update_lock);
  EngineContext *ctx = engine_slot_acquire(&instance->contexts[kEngineKindScanner - 1]);
  if (!ctx) return SVC_CONTEXT_GONE;
  u32 result;
  try {
    // Declared inside the try block, so the scope has ended, even by unwinding, before the context
    // is released.
    EngineThreadInstance scope(instance);
    result = op(ctx, args...);
  } catch (...) {
    result = SVC_ENGINE_EXCEPTION;
  }
  // Normal return and caught exception meet here, which keeps the acquire and release balanced.
  engine_context_release(ctx);
  return result;
}

}  // namespace

// On success the caller owns one acquire and must return it through ModuleContextRelease. Checks
// run in a fixed order: pointers, instance, version, then kind, so a wrong version is reported
// ahead of an unknown kind.
u32 ModuleContextAcquire(u32 kind, int version, EngineContext **ctx, void **op_entry) {
  if (!ctx || !op_entry) return SVC_INVALID_ARG;
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  if (version != kContextVersion) return SVC_FAILED;
  if (kind != kEngineKindScanner && kind != kEngineKindTranslator && kind != kEngineKindDatabase) {
    return SVC_INVALID_ARG;
  }
  EngineSlot *slot = &instance->contexts[kind - 1];
  // An empty slot is told apart from a filled one whose context can no longer be acquired. Slots
  // are indexed by kind - 1, so kind 2 uses contexts[1].
  if (!*slot) return SVC_MODULE_NOT_LOADED;
  EngineContext *acquired = engine_slot_acquire(slot);
  if (!acquired) return SVC_CONTEXT_GONE;
  return hand_out(acquired, ctx, op_entry);
}

u32 ModuleContextRelease(EngineContext *ctx) {
  if (!ctx) return SVC_INVALID_ARG;
  engine_context_release(ctx);
  return SVC_OK;
}

// Needs no instance on the thread. Unlike ModuleContextAcquire, a wrong version counts as an
// invalid argument here, and a failed acquire is answered as busy.
u32 DatabaseContextAcquire(int version, EngineContext **ctx, void **op_entry) {
  if (!ctx || !op_entry || version != kContextVersion) return SVC_INVALID_ARG;
  EngineContext *acquired = engine_db_context_acquire();
  if (!acquired) return SVC_BUSY;
  return hand_out(acquired, ctx, op_entry);
}

u32 DatabaseContextRelease(EngineContext *ctx) { return ModuleContextRelease(ctx); }

// Unlike the guarded operations, this takes no update lock and catches no exceptions. When no
// context is available, engine_instance_context supplies the code to return.
u32 InstanceOp4071(u64 a, u32 b, u64 c, u32 d, u64 e) {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  u32 result;
  EngineContext *ctx = engine_instance_context(instance, &result);
  if (!ctx) return result;
  {
    // The inner block ends the thread scope before the context is released.
    EngineThreadInstance scope(instance);
    result = engine_op_4071(ctx, reinterpret_cast<void *>(a), b, reinterpret_cast<void *>(c), d,
                            reinterpret_cast<void *>(e));
  }
  engine_context_release(ctx);
  return result;
}

// The casts adapt the service's integer and typed pointer arguments to the untyped pointers of the
// operation; the values pass through unchanged.
u32 InstanceOp11003(u64 a, u32 b, void *c, u32 *d, u64 *e, u64 f) {
  return guarded_call(engine_op_11003, reinterpret_cast<void *>(a), b, c, static_cast<void *>(d),
                      static_cast<void *>(e), reinterpret_cast<void *>(f));
}

u32 InstanceOp11005(u64 a, u64 b, u64 c, u32 d) {
  return guarded_call(engine_op_11005, reinterpret_cast<void *>(a), reinterpret_cast<void *>(b),
                      reinterpret_cast<void *>(c), d);
}

u32 InstanceOp11006(void *a, u64 b, u32 c) {
  return guarded_call(engine_op_11006, a, reinterpret_cast<void *>(b), c);
}

// The lock stays held after the return. The same thread must call InstanceUnlock once for each
// successful InstanceLock, since the mutex is recursive and counts its holds.
u32 InstanceLock() {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  instance->update_lock.lock();
  return SVC_OK;
}

u32 InstanceUnlock() {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  instance->update_lock.unlock();
  return SVC_OK;
}

u32 InstanceNotify() {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  return delivery_wake(instance) == 0 ? SVC_OK : SVC_NOT_SUPPORTED;
}

u32 TranslatorOp18001(u32 a, u64 b, u64 c) {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  // Checked before the call, so an instance without the translator gets this answer whatever the
  // arguments are.
  if (!engine_instance_has(instance, kEngineBitTranslator)) return SVC_NOT_INITIALISED;
  return engine_kind_call(instance, kEngineKindTranslator, engine_op_18001, a,
                          reinterpret_cast<void *>(b), reinterpret_cast<void *>(c));
}

u32 TranslatorOp18002(u32 a, u64 b, void **text) {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  if (!engine_instance_has(instance, kEngineBitTranslator)) return SVC_NOT_INITIALISED;
  // Goes through module_expand_text rather than engine_kind_call, and its result is passed on as
  // the service result.
  return static_cast<u32>(module_expand_text(instance, a, reinterpret_cast<void *>(b), text));
}

u32 TranslatorOp18017(u32 a, u32 b, u32 c, const void *d) {
  _t_zorvs_scanner_ *instance = engine_thread_context();
  if (!instance) return SVC_NO_INSTANCE;
  if (!engine_instance_has(instance, kEngineBitTranslator)) return SVC_NOT_INITIALISED;
  return engine_kind_call(instance, kEngineKindTranslator, engine_op_18017, a, b, c,
                          const_cast<void *>(d));
}

}  // namespace instance_service

namespace {

using namespace instance_service;

// The ids are the numbers modules pass to api_callback, so changing one breaks its callers.
// Parameters declared as u32 keep the low half of a 64-bit argument: 0xAB00000002 arrives as 2.
constexpr HostServiceEntry kInstanceServices[] = {
    {150, SlotCall<TranslatorOp18001>::call},
    {151, SlotCall<TranslatorOp18002>::call},
    {801, SlotCall<ReportThreat>::call},
    {804, SlotCall<ShowAlert>::call},
    {806, SlotCall<ReportEvent>::call},
    {1200, SlotCall<DatabaseContextAcquire>::call},
    {1201, SlotCall<DatabaseContextRelease>::call},
    {2006, SlotCall<GetSystemInfo>::call},
    {2011, SlotCall<GetQuarantineInfo>::call},
    {2031, SlotCall<GetCredentialsDigest>::call},
    {2032, SlotCall<InstanceOp4071>::call},
    {2034, SlotCall<ModuleContextAcquire>::call},
    {2035, SlotCall<ModuleContextRelease>::call},
    {2051, SlotCall<GetQuarantineInfoForUuid>::call},
    {2300, SlotCall<SubmitMultipart>::call},
    {2301, SlotCall<InstanceNotify>::call},
    {2304, SlotCall<InstanceOp11003>::call},
    {2305, SlotCall<InstanceOp11005>::call},
    {2306, SlotCall<InstanceOp11006>::call},
    {2312, SlotCall<InstanceLock>::call},
    {2313, SlotCall<InstanceUnlock>::call},
    {2820, SlotCall<HttpPost>::call},
    {2821, SlotCall<HttpPostEx>::call},
    {18017, SlotCall<TranslatorOp18017>::call},
};

}  // namespace

// The table has static storage, so the pointer passed on stays valid after this returns.
void engine_host_services_install() {
  host_services_install(kInstanceServices, std::size(kInstanceServices));
}
