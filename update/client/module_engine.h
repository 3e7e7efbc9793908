// The scanner-engine operations the update client asks about installed
// module files. The update client sits below the engine host, so the
// program that links both fills the slot at start-up; while it is empty no
// engine loads and module files are neither described nor accepted.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct UpdateEngine;

// One entry of a compatibility question: the engine marks accepted.
struct UpdateCompatEntry {
  u32 type;
  u32 platform;
  u64 build;
  u32 accepted;
};

struct UpdateEngineOps {
  // An engine loaded from module_dir (ending in "/"), none on failure.
  UpdateEngine *(*load)(const char *module_dir);
  void (*unload)(UpdateEngine *engine);
  // Opens a module file: 0 with its handle.
  int (*open_file)(UpdateEngine *engine, const char *path, u64 *handle);
  void (*close_file)(UpdateEngine *engine, u64 handle);
  // The module's type name and 64-bit flag: 0 or a failure.
  int (*module_type)(UpdateEngine *engine, u64 handle, char *type, size_t size, int *is64);
  // The module's version text and build: 0 or a failure.
  int (*module_version)(UpdateEngine *engine, u64 handle, char *version, size_t size,
                        u64 *build);
  // The type number and platform (1 for the 64-bit names) of a type name:
  // 0 or a failure.
  int (*type_number)(UpdateEngine *engine, const char *type, u32 *number, u32 *platform);
  // Marks the entries the engine accepts: 0 or a failure.
  int (*check_compat)(UpdateEngine *engine, UpdateCompatEntry *entries, int count);
};

// Sets the operations (none empties the slot).
void upd_set_engine_ops(const UpdateEngineOps *ops);
const UpdateEngineOps *upd_engine_ops();
