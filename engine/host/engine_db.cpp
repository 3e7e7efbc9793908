// The database module's slot. The check for a newer module asks the
// running loader for the version in use and for the version of the module
// as it now lies in the directory; a reload loads a fresh loader copy,
// opens the module in it and publishes it over the old one.
#include "engine/host/engine_db.h"

#include <atomic>
#include <cstdlib>

#include "engine/host/engine_kinds_internal.h"
#include "engine/host/engine_operations.h"

namespace {

constexpr u32 kDatabaseKind = 23;
constexpr u32 kDatabaseOpenFlags = 0x2800;

EngineSlot db_slot = nullptr;
std::atomic<u64> db_handle{0};

u32 open_database(EngineContext *ctx, u64 *handle) {
  return engine_op_3018(ctx, kDatabaseKind, 0, kDatabaseOpenFlags, nullptr, nullptr, handle);
}

}  // namespace

EngineContext *engine_db_context_acquire() { return engine_slot_acquire(&db_slot); }

void engine_db_context_retire() {
  engine_slot_retire(&db_slot);
  db_handle = 0;
}

u64 engine_db_handle() { return db_handle; }

bool engine_db_update_available() {
  EngineContext *ctx = engine_db_context_acquire();
  if (!ctx) return true;
  u32 in_use = 0, in_file = 0;
  engine_module_version(ctx, db_handle, &in_use, nullptr);
  u64 fresh = 0;
  if (open_database(ctx, &fresh) == ENGINE_OK) {
    engine_module_version(ctx, fresh, &in_file, nullptr);
    engine_op_3020(ctx, reinterpret_cast<void *>(fresh));
  }
  engine_context_release(ctx);
  return in_use == 0 || in_use < in_file;
}

u32 engine_db_reload(const char *module_dir, EngineApiCallback host) {
  if (!engine_db_update_available()) return ENGINE_OK;
  EngineDir dir;
  if (!dir.Convert(module_dir)) return ENGINE_E_INVALID_ARG;
  auto *fresh = static_cast<EngineContext *>(calloc(1, sizeof(EngineContext)));
  if (!fresh) return ENGINE_E_NO_MEMORY;
  u32 rc = engine_load(dir.get(), fresh, host, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc != ENGINE_OK) {
    free(fresh);
    return rc;
  }
  u64 handle = 0;
  rc = open_database(fresh, &handle);
  if (rc != ENGINE_OK) {
    engine_unload(fresh);
    free(fresh);
    return rc;
  }
  if (EngineContext *old = engine_db_context_acquire()) {
    engine_op_60001(fresh, reinterpret_cast<void *>(db_handle.load()));
    engine_context_release(old);
  }
  // A failed publication keeps the old module (the fresh one is unloaded).
  if (engine_context_publish(&db_slot, fresh)) db_handle = handle;
  free(fresh);
  return ENGINE_OK;
}
