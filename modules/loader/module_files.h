// The module-file operations the loader answers itself, so that they also
// work where only a loader lies (the installer's temporary directory):
// opening a stand-in module file by path, its type, version and build, and
// the ids of module type names.
//
// A stand-in module file is our own small format, little-endian:
//   0   "TROVSTUB"                   8 bytes
//   8   type name, ASCII, NUL-padded 32 bytes (NUL within them)
//   40  version text, likewise       32 bytes
//   72  build                        u32
//   76  flags (bit 0: 64-bit)        u32
//   80  base build                   u32
//   84  body to the end of the file
#pragma once

#include <stdint.h>

#include "modules/loader/loader.h"

enum {
  MODULE_FILE_ANY_KIND = 0xFFFFFFFFu,
  MODULE_FILE_OPEN_FLAGS = 0x900,
  MODULE_FILE_HEADER_BYTES = 84,
  MODULE_FILE_64BIT = 1,
};

// The loader image in the module directory ("zm000_64.dat") is described as
// type "loader", 64-bit, with the build and version text it was packed with.

// Reads the stand-in header of the file at path into out -> 1, else 0.
int module_file_describe(HostCallback host, const uint16_t *path, ModuleFileSlot *out);
// 3018 with MODULE_FILE_ANY_KIND and MODULE_FILE_OPEN_FLAGS: 0 with a
// handle of the file's description; 6002 when it cannot be read or is
// neither a stand-in module file nor the loader's own image, 7010 when
// every slot is taken.
uint32_t module_file_open(LoaderState *state, const uint16_t *path, void **handle_out);
// True for a handle module_file_open gave and not yet closed.
int module_file_owns(LoaderState *state, const void *handle);
// 3020 on such a handle.
uint32_t module_file_close(LoaderState *state, void *handle);
// 3022: (handle, version out, its capacity in units, build out).
uint32_t module_file_version(LoaderState *state, void *handle, uint16_t *version,
                             uint64_t units, uint64_t *build);
// 3029: (handle, type name out, its capacity in units, 64-bit flag out).
uint32_t module_file_type(LoaderState *state, void *handle, uint16_t *type, uint64_t units,
                          uint32_t *is64);
// 3027: (UTF-16 type name of at most 32 units, platform word out, id out):
// 0 for a known name, its platform word 1 for the 64-bit names.
uint32_t module_type_id(const uint16_t *name, int32_t *platform, uint32_t *id);
