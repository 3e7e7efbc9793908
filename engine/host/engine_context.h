// One loaded copy of the loader module image (EngineContext) and the calls
// that verify, map, relocate, start and stop it. The image's entries and
// its interface table follow the modules' calling convention.
#pragma once

#include "engine/host/engine_image.h"
#include "engine/services/api_callback.h"
#include "platform/qor_file.h"
#include "platform/types.h"

// Reasons of the image's main entry.
enum : u32 {
  kEngineStart = 0,
  kEngineStop = 1,
};

// Operations the host sends right after start-up.
enum : u32 {
  kEngineOpModuleDir = 3023,
  kEngineOpStartup = 3028,
};

// Results of the loader.
enum : u32 {
  ENGINE_OK = 0,
  ENGINE_E_FAILED = 5000,
  ENGINE_E_CORRUPTED = 6000,
  ENGINE_E_INCOMPATIBLE = 6001,
  ENGINE_E_CANNOT_OPEN = 6002,
  ENGINE_E_SIGNATURE = 6003,
  ENGINE_E_ALREADY_LOADED = 6007,
  ENGINE_E_REFUSED = 7001,
  ENGINE_E_NO_MEMORY = 7002,
  ENGINE_E_INVALID_ARG = 7010,
  ENGINE_E_NOT_INITIALISED = 7015,
};

using EngineOperationEntry = u32(__attribute__((ms_abi)) *)(u32 code, ...);

// The module's table: word 1 receives the host callback, word 2 is the
// operation entry, read anew before every operation.
struct EngineInterface {
  void *unused;
  EngineApiCallback callback;
  EngineOperationEntry operation;
};

using EngineMainEntry = u32(__attribute__((ms_abi)) *)(u32 reason, EngineInterface **iface,
                                                        const void *data, u64 data_size,
                                                        EngineApiCallback host, u64 zero,
                                                        void *none);

constexpr size_t kEngineDescriptionSize = 60;

// Zero-filled before use; copied bytewise when published.
struct EngineContext {
  char description[kEngineDescriptionSize];
  u8 *code_base;
  u8 *data;
  u64 data_size;
  qor_modmap *mapping;
  EngineInterface *iface;
  EngineImageInfo info;
  u8 loaded;
  u8 initialised;
  i64 use_count;
  u32 closing;
};

// What a caller may learn of the loaded loader; size must be 212 on entry.
struct EngineLoaderInfo {
  u32 size;
  u16 version[96];
  u32 build;
  u8 day;
  u8 month;
  u16 year;
  u32 passed_on1;
  u32 passed_on2;
};
static_assert(sizeof(EngineLoaderInfo) == 212, "loader information is 212 bytes");

// File name of the loader module in a module directory.
constexpr char kEngineLoaderFile[] = "zm000_64.dat";

// Verifies, maps and starts the directory's loader image into ctx, then
// sends it the directory (3023) and, when compat_list is given, the start-up
// arguments (3028). min_key_time and key_time_out go to the signature check.
u32 engine_load(const u16 *module_dir, EngineContext *ctx, EngineApiCallback host,
                const u16 *service_id, const u16 *version, const u16 *compat_list,
                const i64 *min_key_time, i64 *key_time_out);
// Stops (when started) and unmaps the image: 0, also for an empty context.
u32 engine_unload(EngineContext *ctx);
// Verifies and maps the image at path without starting it.
u32 engine_image_load(u32 load_flags, const u16 *path, EngineContext *ctx,
                      const i64 *min_key_time, i64 *key_time_out);
// Checks the signature of the open file: 0 with the payload window, 6003
// when the verifier ran out of memory, else 6000.
u32 engine_image_verify(_qor_file_t_ *file, u32 *payload_offset, u64 *payload_length,
                        const i64 *min_key_time, i64 *key_time_out);
u32 engine_loader_info_get(const EngineContext *ctx, EngineLoaderInfo *out);
// 0 for no context.
u32 engine_loader_build(const EngineContext *ctx);

// Sends an operation through ctx's current operation entry: 7015 when the
// module has none.
template <typename... Args>
u32 engine_context_call(const EngineContext *ctx, u32 code, Args... args) {
  EngineOperationEntry entry = ctx->iface ? ctx->iface->operation : nullptr;
  if (!entry) return ENGINE_E_NOT_INITIALISED;
  return entry(code, args...);
}
