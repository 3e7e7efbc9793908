// Module kinds of an engine instance: each kind runs in a private copy of
// the loader image. Starting a kind loads a copy and opens the kind in it;
// reloading loads a fresh copy, asks the running module whether it must go
// where the kind has such a question, hands the running state over and
// publishes the fresh copy over the old one, which retires when its last
// user is done.
#include <cstdlib>
#include <cstring>

#include "engine/host/delivery.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_kinds_internal.h"
#include "engine/host/engine_operations.h"
#include "platform/lasterr.h"

namespace {

// Answers of the kind-20 module to "must a fresh copy replace you?".
constexpr u32 kKeepRunning = 0;
constexpr u32 kKeepRunningToo = 3104;
constexpr u32 kReplace = 6004;

void note_own(int code) { qor_lasterr_set(QOR_KIND_OWN, code); }

void discard(EngineContext *ctx) {
  engine_unload(ctx);
  free(ctx);
}

// A fresh loader copy from the instance's module directory, or none with
// the last error set.
EngineContext *load_fresh(_t_zorvs_scanner_ *instance) {
  EngineDir dir;
  if (!dir.Convert(instance->dirs[0])) {
    note_own(QOR_E_INVALID_ARG);
    return nullptr;
  }
  auto *ctx = static_cast<EngineContext *>(calloc(1, sizeof(EngineContext)));
  if (!ctx) {
    note_own(QOR_E_NOMEM);
    return nullptr;
  }
  const u32 rc = engine_load(dir.get(), ctx, api_callback, nullptr, nullptr, nullptr, nullptr,
                             nullptr);
  if (rc != ENGINE_OK) {
    if (rc == ENGINE_E_CANNOT_OPEN) {
      note_own(ENGINE_LASTERR_NO_LOADER);
    } else {
      engine_result_note(rc);
    }
    free(ctx);
    return nullptr;
  }
  return ctx;
}

u32 open_kind(EngineContext *ctx, u32 kind, u64 *handle) {
  return engine_op_3018(ctx, kind, 0, 0, nullptr, nullptr, handle);
}

EngineSlot *slot_of(_t_zorvs_scanner_ *instance, u32 kind) {
  return &instance->contexts[kind - 1];
}

bool same_text(const u16 *a, const u16 *b) {
  if (!a || !b) return a == b;
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Kind 20: whether the running module keeps its place. Sets *result to
// what the caller answers when it does.
bool running_protoscan_stays(_t_zorvs_scanner_ *instance, u32 *result) {
  EngineContext *current = engine_slot_acquire(slot_of(instance, kEngineKindProtoscan));
  if (!current) return false;
  const u32 build = engine_loader_build(current);
  engine_context_release(current);
  if (build == 0) return false;
  const u32 answer = engine_kind_call(instance, kEngineKindProtoscan, engine_op_19207);
  if (answer == kReplace) return false;
  *result = answer == kKeepRunningToo ? kKeepRunning : answer;
  return true;
}

// Kind 21: whether the running module is the same as the fresh one (same
// loader build and module version). A failed query is returned in *result.
bool running_parental_same(_t_zorvs_scanner_ *instance, EngineContext *fresh, u64 fresh_handle,
                           u32 *result) {
  u32 fresh_version = 0, running_version = 0;
  const u16 *fresh_text = nullptr, *running_text = nullptr;
  *result = engine_module_version(fresh, fresh_handle, &fresh_version, &fresh_text);
  if (*result != ENGINE_OK) return false;
  EngineContext *current = engine_slot_acquire(slot_of(instance, kEngineKindParental));
  if (!current) return false;
  *result = engine_module_version(current, instance->handles[kEngineKindParental - 1],
                                  &running_version, &running_text);
  const bool same = *result == ENGINE_OK &&
                    engine_loader_build(current) == engine_loader_build(fresh) &&
                    running_version == fresh_version && same_text(running_text, fresh_text);
  engine_context_release(current);
  return same;
}

// The translator's language moves over when its handle cannot.
void carry_language(_t_zorvs_scanner_ *instance, EngineContext *fresh) {
  u16 language = 0;
  EngineContext *current = engine_slot_acquire(slot_of(instance, kEngineKindTranslator));
  if (!current) return;
  const u32 rc = engine_op_18015(current, &language, nullptr, 0);
  engine_context_release(current);
  if (rc == ENGINE_OK) engine_op_18000(fresh, language);
}

// Hands the running state to the fresh copy: 0, the module's result, or
// -1 (last error 2003) for a kind that cannot be reloaded.
int hand_over(_t_zorvs_scanner_ *instance, u32 kind, EngineContext *fresh, u32 *result) {
  void *old_handle = reinterpret_cast<void *>(instance->handles[kind - 1].load());
  *result = ENGINE_OK;
  switch (kind) {
    case kEngineKindScanner:
      *result = engine_op_4057(fresh, old_handle);
      return 0;
    case kEngineKindTranslator:
      if (engine_op_60001(fresh, old_handle) != ENGINE_OK) carry_language(instance, fresh);
      return 0;
    case kEngineKindProtoscan:
    case kEngineKindConfeng:
    case kEngineKindConfeng2:
      *result = engine_op_60001(fresh, old_handle);
      return 0;
    case kEngineKindParental:
    case kEngineKindModuleList:
      return 0;
    default:
      note_own(ENGINE_LASTERR_NO_LOADER);
      return -1;
  }
}

}  // namespace

u32 engine_module_version(EngineContext *ctx, u64 handle, u32 *version, const u16 **text) {
  const u16 *unused = nullptr;
  return engine_op_3022(ctx, reinterpret_cast<void *>(handle), text ? text : &unused, version,
                        nullptr, nullptr, nullptr, nullptr);
}

u32 engine_kind_mask(u32 kind) {
  switch (kind) {
    case kEngineKindScanner:
      return kEngineBitScanner;
    case kEngineKindTranslator:
      return kEngineBitTranslator;
    case kEngineKindProtoscan:
      return kEngineBitProtoscan;
    case kEngineKindParental:
      return kEngineBitParental;
    case kEngineKindDatabase:
      return kEngineBitDatabase;
    case kEngineKindModuleList:
      return kEngineBitModuleList;
    case kEngineKindConfeng:
      return kEngineBitConfeng;
    case kEngineKindConfeng2:
      return kEngineBitConfeng2;
    default:
      return 0;
  }
}

u32 engine_instance_has(const _t_zorvs_scanner_ *instance, u32 bits) {
  return instance ? instance->loaded_kinds & bits : 0;
}

void engine_result_note(u32 result) {
  if (result != ENGINE_OK) qor_lasterr_set(QOR_KIND_RESULT, static_cast<int>(result));
}

EngineContext *engine_instance_context(_t_zorvs_scanner_ *instance, u32 *error) {
  if (!instance) {
    *error = ENGINE_E_NO_INSTANCE;
    return nullptr;
  }
  EngineContext *ctx = engine_slot_acquire(slot_of(instance, kEngineKindScanner));
  if (!ctx) *error = ENGINE_E_CONTEXT_GONE;
  return ctx;
}

EngineContext *engine_instance_acquire(_t_zorvs_scanner_ *instance, int *err) {
  u32 error = 0;
  EngineContext *ctx = engine_instance_context(instance, &error);
  if (!ctx && err) *err = static_cast<int>(error);
  return ctx;
}

void engine_instance_release(EngineContext *ctx) {
  if (ctx) engine_context_release(ctx);
}

int engine_instance_ready(_t_zorvs_scanner_ *instance) {
  if (instance && instance->created) return 0;
  qor_lasterr_set(QOR_KIND_OWN, ENGINE_LASTERR_NO_INSTANCE);
  return 1;
}

EngineContext *engine_kind_context(_t_zorvs_scanner_ *instance, u32 kind, u32 *error) {
  if (!instance) {
    *error = ENGINE_E_NO_INSTANCE;
    return nullptr;
  }
  const u32 bit = engine_kind_mask(kind);
  if (bit == 0 || !(instance->loaded_kinds & bit)) {
    *error = ENGINE_E_NOT_INITIALISED;
    return nullptr;
  }
  EngineContext *ctx = engine_slot_acquire(slot_of(instance, kind));
  if (!ctx) *error = ENGINE_E_CONTEXT_GONE;
  return ctx;
}

int engine_kind_start(_t_zorvs_scanner_ *instance, u32 kind) {
  if (!instance || kind == 0 || kind > kEngineKindCount) {
    note_own(QOR_E_INVALID_ARG);
    return -1;
  }
  EngineContext *ctx = load_fresh(instance);
  if (!ctx) return -1;
  u64 handle = 0;
  const u32 rc = open_kind(ctx, kind, &handle);
  if (rc != ENGINE_OK) {
    engine_result_note(rc);
    discard(ctx);
    return -1;
  }
  // A kind whose publication failed must not look loaded.
  if (!engine_context_publish(slot_of(instance, kind), ctx)) {
    free(ctx);
    note_own(ENGINE_LASTERR_PUBLISH);
    return -1;
  }
  instance->handles[kind - 1] = handle;
  free(ctx);
  return 0;
}

int engine_kind_reload(_t_zorvs_scanner_ *instance, u32 kind) {
  if (!instance || kind == 0 || kind > kEngineKindCount) {
    note_own(QOR_E_INVALID_ARG);
    return -1;
  }
  EngineContext *fresh = load_fresh(instance);
  if (!fresh) return -1;
  u32 result = ENGINE_OK;
  if (kind == kEngineKindProtoscan && running_protoscan_stays(instance, &result)) {
    discard(fresh);
    return static_cast<int>(result);
  }
  u64 handle = 0;
  result = open_kind(fresh, kind, &handle);
  if (result != ENGINE_OK) {
    engine_result_note(result);
    discard(fresh);
    return -1;
  }
  if (kind == kEngineKindParental) {
    const bool same = running_parental_same(instance, fresh, handle, &result);
    if (same || result != ENGINE_OK) {
      engine_result_note(result);
      discard(fresh);
      return static_cast<int>(result);
    }
  }
  if (hand_over(instance, kind, fresh, &result) != 0 || result != ENGINE_OK) {
    engine_result_note(result);
    discard(fresh);
    return -1;
  }
  EngineContext *old = engine_slot_acquire(slot_of(instance, kind));
  if (!engine_context_publish(slot_of(instance, kind), fresh)) {
    free(fresh);
    engine_context_release(old);
    note_own(ENGINE_LASTERR_PUBLISH);
    return -1;
  }
  instance->handles[kind - 1] = handle;
  free(fresh);
  if (kind == kEngineKindScanner) {
    EngineContext *replacement = engine_slot_acquire(slot_of(instance, kind));
    delivery_move(instance, old, replacement);
    engine_context_release(replacement);
  }
  engine_context_release(old);
  return 0;
}

void engine_kind_retire(_t_zorvs_scanner_ *instance, u32 kind) {
  if (!instance || kind == 0 || kind > kEngineKindCount) return;
  engine_slot_retire(slot_of(instance, kind));
  instance->handles[kind - 1] = 0;
}
