// The configuration-engine wrapper and its entry points.
#include "engine/modules/confeng_wrapper.h"

#include <cstdlib>
#include <cstring>

#include "engine/host/engine_operations.h"
#include "engine/modules/module_allocator.h"
#include "engine/modules/scope_guards.h"
#include "ipc/config_rpc.h"
#include "platform/install_type.h"
#include "platform/oom.h"
#include "platform/proc_utils.h"

namespace {

// Forwards each settings operation to the engine module through one process-wide holder. An entry
// takes a counted reference to the current wrapper, loads the module if needed, and makes one
// engine call, with or without the wrapper's lock. A wrapper must be installed by create or attach
// first, and release drops the holder again. Without a wrapper or an instance the engine is not
// called and the entry returns an error code.
RefCounter *holder;

constexpr u32 kOpenVersion = 0x10002;
constexpr u32 kOpenFlags = 0x50000;

_qor_lmutex_t_ *lock_or_exit() {
  _qor_lmutex_t_ *lock = qor_lmutex_create();
  // A wrapper without its lock could not serialise its requests.
  if (!lock) qor_out_of_memory();
  return lock;
}

// The holder is made once and reused by later installs, so a pointer from confeng_holder() stays
// valid across them, until confeng_module_release deletes it.
void install(RefConfeng *wrapper) {
  if (!holder) holder = new RefCounter;
  holder->Set(wrapper);
}

// Runs call(instance) with a reference to the holder's wrapper: 8000
// without an instance. Locked entries hold the wrapper's lock around the
// call (taken before the load when lock_first).
enum class Locking { None, BeforeLoad, AfterLoad };

template <typename Call>
u32 with_instance(RefCounter *from, Locking locking, Call call) {
  RefConfeng *wrapper = module_get<RefConfeng>(from);
  if (!wrapper) return ENGINE_E_NO_INSTANCE;
  // Declared before the unlock guard, so it is destroyed after it: the mutex is unlocked first and
  // the reference dropped second. In the other order the last Unref could destroy the mutex while
  // it is still held.
  ScopedMemberCall<RefObj, bool> release(&RefObj::Unref, wrapper);
  if (locking == Locking::BeforeLoad) qor_lmutex_lock(wrapper->Lock());
  _t_zorvs_scanner_ *instance = wrapper->Load();
  if (locking == Locking::AfterLoad && instance) qor_lmutex_lock(wrapper->Lock());
  // Records whether the lock was really taken. After a failed load, AfterLoad has not locked and
  // the guard must be dismissed, while BeforeLoad has locked and still needs the unlock on the
  // error return.
  const bool locked = locking == Locking::BeforeLoad || (locking == Locking::AfterLoad && instance);
  ScopedMutexUnlock<_qor_lmutex_t_> unlock(wrapper->Lock(), qor_lmutex_unlock);
  if (!locked) unlock.Dismiss();
  if (!instance) return ENGINE_E_NO_INSTANCE;
  return call(instance);
}

// Watching and unwatching build the same two records and differ only in the operation called. Both
// records live on this stack frame, so their addresses hold only for the duration of the call. A
// value of 0 leaves the path out of the options, though the watch record still carries it.
u32 watch(u32 code, ConfengChangeCallback callback, void *observer, const char *path, u64 value) {
  ConfengWatchRecord record{1, path, observer, callback};
  ConfengWatchOptions options{1, value ? path : nullptr, value};
  return with_instance(holder, Locking::None, [&](_t_zorvs_scanner_ *instance) {
    return engine_kind_call(instance, CONFENG_KIND,
                            code == CONFENG_OP_WATCH ? engine_op_21506 : engine_op_21507,
                            static_cast<void *>(&record), static_cast<void *>(&options));
  });
}

}  // namespace

RefConfeng::RefConfeng(const char *dir, const char *alt_dir)
    : RefModule(MODULE_ID_CONFENG, dir, alt_dir), lock_(lock_or_exit()) {}

RefConfeng::RefConfeng(_t_zorvs_scanner_ *instance) : RefModule(instance), lock_(lock_or_exit()) {}

RefConfeng::~RefConfeng() { qor_lmutex_destroy(lock_); }

RefCounter *confeng_holder() { return holder; }

void confeng_module_create(const char *module_dir, const char *alt_dir) {
  install(new RefConfeng(module_dir, alt_dir));
}

void confeng_module_attach(_t_zorvs_scanner_ *instance) { install(new RefConfeng(instance)); }

// Clearing the pointer lets a later create or attach build a new holder, and makes the open and
// close forms without a holder argument answer 6002.
void confeng_module_release() {
  delete holder;
  holder = nullptr;
}

// Locks before loading, so a load started from here already runs under the lock. Import and
// requests lock only once they have an instance.
u32 confeng_export_settings(u32 format, char **out, size_t *out_length) {
  return with_instance(holder, Locking::BeforeLoad, [&](_t_zorvs_scanner_ *instance) {
    return engine_kind_call(instance, CONFENG_KIND, engine_op_21518, format,
                            static_cast<void *>(out), static_cast<void *>(out_length));
  });
}

u32 confeng_import_settings(const void *data, u32 length, u32 format) {
  return with_instance(holder, Locking::AfterLoad, [&](_t_zorvs_scanner_ *instance) {
    return engine_kind_call(instance, CONFENG_KIND, engine_op_21514, const_cast<void *>(data),
                            length, format);
  });
}

u32 confeng_next_changed_path(const void *change, ModuleString<char> *path) {
  return with_instance(holder, Locking::None, [&](_t_zorvs_scanner_ *instance) {
    return engine_kind_call(instance, CONFENG_KIND, engine_op_21516, const_cast<void *>(change),
                            static_cast<void *>(path));
  });
}

u32 subscribe_config_observer(ConfengChangeCallback callback, void *observer, const char *path,
                              u64 value) {
  return watch(CONFENG_OP_WATCH, callback, observer, path, value);
}

u32 unsubscribe_config_observer(ConfengChangeCallback callback, void *observer, const char *path,
                                u64 value) {
  return watch(CONFENG_OP_UNWATCH, callback, observer, path, value);
}

// On success *json_reply receives a heap copy that the caller releases with free. On any failure
// it is left as it was, so the caller must not read it without checking the result.
int confeng_request(const char *json_request, char **json_reply, int flags) {
  return static_cast<int>(
      with_instance(holder, Locking::AfterLoad, [&](_t_zorvs_scanner_ *instance) {
        ModuleString<char> reply;
        // The module grows the reply through this table, so the string must be set up with it
        // before the call.
        reply.Init(&g_module_allocator);
        ConfengRequestRecord record{2, json_request, static_cast<u32>(flags), 1, &reply, 0};
        const u32 result =
            engine_kind_call(instance, CONFENG_KIND, engine_op_21504, static_cast<void *>(&record));
        // The copy has to be made before Release, which gives up the block that Data points into.
        if (result == 0) *json_reply = strdup_or_abort(reply.Data());
        reply.Release();
        return result;
      }));
}

// A missing holder answers 6002, which keeps it apart from the 8000 of a holder whose module does
// not load.
u32 confeng_open(RefCounter *from, u8 first_start) {
  if (!from) return 6002;
  return with_instance(from, Locking::None, [&](_t_zorvs_scanner_ *instance) {
    const ConfengOpenOptions options{1, first_start ? 1u : 0u, {0, 0}};
    // The product is read from zorvs_itype at the time of the call, so the install type must be
    // set before opening; without one the record carries a null product.
    ConfengOpenRecord record{1,       0, 0, zorvs_itype ? zorvs_itype->ce_product : nullptr,
                             kOpenVersion, kOpenFlags, 0, 1, &options};
    return engine_kind_call(instance, CONFENG_KIND, engine_op_21500, static_cast<void *>(&record));
  });
}

u32 confeng_open(u8 first_start) { return confeng_open(holder, first_start); }

u32 confeng_close(RefCounter *from) {
  if (!from) return 6002;
  return with_instance(from, Locking::None, [](_t_zorvs_scanner_ *instance) {
    return engine_kind_call(instance, CONFENG_KIND, engine_op_21517);
  });
}

u32 confeng_close() { return confeng_close(holder); }
