// The module-list wrapper and its entry points.
#include "engine/modules/pelar_wrapper.h"

#include <cstdio>

#include "engine/host/engine_operations.h"
#include "engine/modules/scope_guards.h"

namespace {

// Keeps this module's wrapper in a holder and runs engine operations through it.
// pelar_module_create or pelar_module_attach must come first: without a wrapper the later calls
// answer 7000 or false, or do nothing. An operation takes a counted reference from the holder,
// gets the instance from Load, which may open the module at that moment, and drops the reference
// on return.
constexpr u32 kNotSupported = 7000;

RefCounter *holder;

void install(RefPelar *wrapper) {
  if (!holder) holder = new RefCounter;
  holder->Set(wrapper);
}

}  // namespace

void pelar_module_create(const char *module_dir, const char *alt_dir) {
  install(new RefPelar(module_dir, alt_dir));
}

void pelar_module_attach(_t_zorvs_scanner_ *instance) { install(new RefPelar(instance)); }

void pelar_module_reload() {
  RefPelar *wrapper = module_get<RefPelar>(holder);
  if (!wrapper) return;
  ScopedMemberCall<RefObj, bool> release(&RefObj::Unref, wrapper);
  wrapper->Reload();
}

void pelar_module_release() {
  delete holder;
  holder = nullptr;
}

u32 eapi_app_pelar_update_module_list(void *list) {
  RefPelar *wrapper = module_get<RefPelar>(holder);
  if (!wrapper) return kNotSupported;
  // Drops the reference on both returns below, and only after the engine call has given its
  // result, so the wrapper is held while its instance is in use.
  ScopedMemberCall<RefObj, bool> release(&RefObj::Unref, wrapper);
  _t_zorvs_scanner_ *instance = wrapper->Load();
  if (!instance) return kNotSupported;
  return engine_kind_call(instance, MODULE_ID_PELAR, engine_op_20805, list);
}

u32 pelar_version_pack(const char *version) {
  unsigned major = 0, minor = 0, patch = 0;
  // sscanf stops at the first part that doesn't match and leaves the rest 0: "5.2" packs to 0x205
  // and "5.2.300" to 0x012C0205.
  if (version) sscanf(version, "%u.%u.%u", &major, &minor, &patch);
  return (major & 0xFF) | (minor & 0xFF) << 8 | patch << 16;
}

bool pelar_version_supported(const char *version) {
  RefPelar *wrapper = module_get<RefPelar>(holder);
  if (!wrapper) return false;
  ScopedMemberCall<RefObj, bool> release(&RefObj::Unref, wrapper);
  _t_zorvs_scanner_ *instance = wrapper->Load();
  if (!instance) return false;
  u32 answer = 0;
  return engine_kind_call(instance, MODULE_ID_PELAR, engine_op_20804, pelar_version_pack(version),
                          static_cast<void *>(&answer)) == 0 &&
         answer != 0;
}
