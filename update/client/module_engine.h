// The scanner-engine operations the update client asks about installed
// module files. The update client sits below the engine host, so the
// program that links both fills the slot at start-up; while it is empty no
// engine loads and module files are neither described nor accepted.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct UpdateEngine;

// One module of a compatibility question {module id, platform word, build};
// the engine marks the offered ones it accepts.
struct UpdateCompatEntry {
  u32 type;
  u32 platform;
  u64 build;
  u32 accepted;
};

struct UpdateEngineOps {
  // An engine loaded from module_dir (ending in "/"), started with the
  // compatibility file compat_path when one is given; none on failure.
  UpdateEngine *(*load)(const char *module_dir, const char *compat_path);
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
  // Marks the offered entries the engine accepts against the installed
  // ones: 0 or a failure.
  int (*check_compat)(UpdateEngine *engine, const UpdateCompatEntry *installed,
                      int installed_count, UpdateCompatEntry *offered, int offered_count);
  // Applies the package payload to the base module file and writes the
  // result to output; flags 16 for an intermediate step of a chain, else 0.
  // 0 or the engine's code.
  int (*apply)(UpdateEngine *engine, const char *base, const char *payload, const char *output,
               u32 flags);
};

// Sets the operations (none empties the slot).
void upd_set_engine_ops(const UpdateEngineOps *ops);
const UpdateEngineOps *upd_engine_ops();
