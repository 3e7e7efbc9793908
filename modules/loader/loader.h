// The loader image's entries and state. The host maps the image, calls the
// main entry to start and stop it, and sends every operation through the
// operation entry of the interface table the main entry hands out.
#pragma once

#include <stdint.h>

#include "modules/loader/companion.h"
#include "modules/loader/pin_table.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LOADER_OK = 0,
  LOADER_E_CORRUPT = 6000,        // the companion's bytes differ from the pin
  LOADER_E_INCOMPATIBLE = 6001,   // the companion lacks an entry
  LOADER_E_CANNOT_OPEN = 6002,    // a file cannot be opened or loaded
  LOADER_E_NOT_SUPPORTED = 7000,  // no pinned row, or no companion open
  LOADER_E_REFUSED = 7001,        // start-up refused
  LOADER_E_ARGUMENT = 7010,
};

enum {
  LOADER_START = 0,
  LOADER_STOP = 1,
};

enum {
  LOADER_OP_APPLY_PACKAGE = 3011,
  LOADER_OP_OPEN_KIND = 3018,
  LOADER_OP_CLOSE_HANDLE = 3020,
  LOADER_OP_MODULE_VERSION = 3022,
  LOADER_OP_ACCEPT_MODULES = 3026,
  LOADER_OP_MODULE_TYPE_ID = 3027,
  LOADER_OP_MODULE_TYPE = 3029,
  LOADER_OP_MODULE_DIR = 3023,
  LOADER_OP_STARTUP = 3028,
};

#define LOADER_PATH_UNITS 4096
#define LOADER_MODULE_FILE_SLOTS 16
#define LOADER_MODULE_NAME_BYTES 32
#define LOADER_SHORT_UNITS 32

typedef uint32_t(MODULE_ABI *OperationEntry)(uint32_t code, ...);

// The table the host reads: word 1 receives the host callback, word 2 is the
// operation entry.
typedef struct {
  void *unused;
  HostCallback callback;
  OperationEntry operation;
} EngineInterface;

// The description of a module file the loader opened itself.
typedef struct {
  unsigned char in_use;
  char type[LOADER_MODULE_NAME_BYTES];
  char version[LOADER_MODULE_NAME_BYTES];
  uint32_t build;
  uint32_t flags;
  uint32_t base;
} ModuleFileSlot;

typedef struct {
  HostCallback host;
  const void *pins;
  uint64_t pins_size;
  uint16_t module_dir[LOADER_PATH_UNITS];
  uint32_t startup_calls;
  uint32_t startup_build;
  uint16_t service_id[LOADER_SHORT_UNITS];
  uint16_t version[LOADER_SHORT_UNITS];
  uint16_t compat_path[LOADER_PATH_UNITS];
  // The companion; operation is published last, once the rest is set.
  unsigned char opening;  // held while a 3018 opens the companion
  void *library;
  uint32_t kind;
  CompanionOpen open;
  CompanionOperation operation;
  ModuleFileSlot module_files[LOADER_MODULE_FILE_SLOTS];
} LoaderState;

// Start (reason 0): (reason, where the interface table goes, the pinned
// table and its size, the host callback, 0, null) -> 0, or 7001 for a
// malformed table. Stop (reason 1, other arguments zero): closes the
// companion library.
uint32_t MODULE_ABI loader_main(uint32_t reason, EngineInterface **iface_out, const void *data,
                                uint64_t data_size, HostCallback host, uint64_t unused,
                                void *unused_pointer);
// (code, the operation's arguments) -> the operation's result.
uint32_t MODULE_ABI loader_operation(uint32_t code, ...);

// Operation 3018 for kind: checks the pinned companion's bytes and opens it
// on first use, then asks it for a handle of the kind.
uint32_t companion_open_kind(LoaderState *state, uint32_t kind, uint32_t flags,
                             void **handle_out);
// Closes the companion library, if one is open.
void companion_close(LoaderState *state);

#ifdef __cplusplus
}
#endif
