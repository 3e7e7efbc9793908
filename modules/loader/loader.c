// The loader image's main and operation entries: keeps what the host hands
// over, answers the module-file operations and the package step itself,
// opens the companion of a kind on 3018 and hands every other operation to
// it untouched.
#include "modules/loader/loader.h"

#include "modules/loader/host.h"
#include "modules/loader/loader_report.h"
#include "modules/loader/module_accept.h"
#include "modules/loader/module_apply.h"
#include "modules/loader/module_files.h"
#include "modules/loader/pins.h"
#include "modules/loader/text.h"

static LoaderState state;
static EngineInterface iface = {0, 0, loader_operation};

static void clear_state(void) {
  uint8_t *p = (uint8_t *)&state;
  for (uint64_t i = 0; i < sizeof state; i++) p[i] = 0;
}

uint32_t MODULE_ABI loader_main(uint32_t reason, EngineInterface **iface_out, const void *data,
                                uint64_t data_size, HostCallback host, uint64_t unused,
                                void *unused_pointer) {
  (void)unused;
  (void)unused_pointer;
  if (reason == LOADER_STOP) {
    companion_close(&state);
    return LOADER_OK;
  }
  if (reason != LOADER_START || !iface_out || !host || !pins_valid(data, data_size)) {
    return LOADER_E_REFUSED;
  }
  clear_state();
  state.host = host;
  state.pins = data;
  state.pins_size = data_size;
  *iface_out = &iface;
  return LOADER_OK;
}

static uint32_t MODULE_ABI keep_module_dir(__builtin_ms_va_list args) {
  const uint16_t *dir = __builtin_va_arg(args, const uint16_t *);
  if (!dir || !text_copy(state.module_dir, LOADER_PATH_UNITS, dir)) return LOADER_E_ARGUMENT;
  return LOADER_OK;
}

// Start-up call of a freshly loaded loader: kept for the report; the
// compatibility list it names must exist.
static uint32_t MODULE_ABI startup(__builtin_ms_va_list args) {
  uint32_t build = __builtin_va_arg(args, uint32_t);
  const uint16_t *service_id = __builtin_va_arg(args, const uint16_t *);
  const uint16_t *version = __builtin_va_arg(args, const uint16_t *);
  const uint16_t *compat_path = __builtin_va_arg(args, const uint16_t *);
  state.startup_calls++;
  state.startup_build = build;
  state.service_id[0] = state.version[0] = state.compat_path[0] = 0;
  if ((service_id && !text_copy(state.service_id, LOADER_SHORT_UNITS, service_id)) ||
      (version && !text_copy(state.version, LOADER_SHORT_UNITS, version)) || !compat_path ||
      !text_copy(state.compat_path, LOADER_PATH_UNITS, compat_path)) {
    return LOADER_E_ARGUMENT;
  }
  void *file;
  uint32_t result = host_file_open(state.host, state.compat_path, &file);
  if (result != 0 || !file) return LOADER_E_CANNOT_OPEN;
  host_file_close(state.host, file);
  return LOADER_OK;
}

static uint32_t MODULE_ABI open_kind(__builtin_ms_va_list args) {
  uint32_t kind = __builtin_va_arg(args, uint32_t);
  (void)__builtin_va_arg(args, uint32_t);
  uint32_t flags = __builtin_va_arg(args, uint32_t);
  const uint16_t *path = __builtin_va_arg(args, const uint16_t *);
  (void)__builtin_va_arg(args, void *);
  void **handle_out = __builtin_va_arg(args, void **);
  if (kind == MODULE_FILE_ANY_KIND && flags == MODULE_FILE_OPEN_FLAGS) {
    return module_file_open(&state, path, handle_out);
  }
  return companion_open_kind(&state, kind, flags, handle_out);
}

// 3020, 3022 and 3029 on a module file the loader opened itself -> 1 with
// *result; 0 for any other handle, which goes to the companion.
static int module_file_operation(uint32_t code, __builtin_ms_va_list args, uint32_t *result) {
  void *handle = __builtin_va_arg(args, void *);
  if (!module_file_owns(&state, handle)) return 0;
  if (code == LOADER_OP_CLOSE_HANDLE) {
    *result = module_file_close(&state, handle);
    return 1;
  }
  uint16_t *text = __builtin_va_arg(args, uint16_t *);
  uint64_t units = __builtin_va_arg(args, uint64_t);
  if (code == LOADER_OP_MODULE_VERSION) {
    *result = module_file_version(&state, handle, text, units, __builtin_va_arg(args, uint64_t *));
  } else {
    *result = module_file_type(&state, handle, text, units, __builtin_va_arg(args, uint32_t *));
  }
  return 1;
}

static uint32_t MODULE_ABI type_id(__builtin_ms_va_list args) {
  const uint16_t *name = __builtin_va_arg(args, const uint16_t *);
  int32_t *platform = __builtin_va_arg(args, int32_t *);
  uint32_t *id = __builtin_va_arg(args, uint32_t *);
  return module_type_id(name, platform, id);
}

static uint32_t MODULE_ABI accept_modules(__builtin_ms_va_list args) {
  const uint32_t *installed = __builtin_va_arg(args, const uint32_t *);
  const uint32_t *offered = __builtin_va_arg(args, const uint32_t *);
  uint32_t *accepted = __builtin_va_arg(args, uint32_t *);
  uint64_t length = __builtin_va_arg(args, uint64_t);
  return module_accept(&state, installed, offered, accepted, length);
}

static uint32_t MODULE_ABI apply_package(__builtin_ms_va_list args) {
  const uint16_t *base = __builtin_va_arg(args, const uint16_t *);
  const uint16_t *payload = __builtin_va_arg(args, const uint16_t *);
  const uint16_t *output = __builtin_va_arg(args, const uint16_t *);
  uint32_t flags = __builtin_va_arg(args, uint32_t);
  return module_apply(&state, base, payload, output, flags);
}

static uint32_t MODULE_ABI report(__builtin_ms_va_list args) {
  LoaderReport *out = __builtin_va_arg(args, LoaderReport *);
  if (!out || out->size != sizeof(LoaderReport)) return LOADER_E_ARGUMENT;
  out->startup_calls = state.startup_calls;
  out->module_dir = state.module_dir;
  out->startup_build = state.startup_build;
  out->service_id = state.service_id;
  out->version = state.version;
  out->compat_path = state.compat_path;
  out->pins = state.pins;
  out->pins_size = state.pins_size;
  out->callback = state.host;
  CompanionOperation open = __atomic_load_n(&state.operation, __ATOMIC_ACQUIRE);
  out->open_kind = open ? state.kind : 0;
  return LOADER_OK;
}

// The codes own_operation below answers (a handle operation only for the
// loader's own handles).
static int owns_code(uint32_t code) {
  switch (code) {
    case LOADER_OP_MODULE_DIR:
    case LOADER_OP_STARTUP:
    case LOADER_OP_OPEN_KIND:
    case LOADER_OP_REPORT:
    case LOADER_OP_MODULE_TYPE_ID:
    case LOADER_OP_ACCEPT_MODULES:
    case LOADER_OP_APPLY_PACKAGE:
    case LOADER_OP_CLOSE_HANDLE:
    case LOADER_OP_MODULE_VERSION:
    case LOADER_OP_MODULE_TYPE:
      return 1;
    default:
      return 0;
  }
}

// The operations the loader answers itself -> 1 with *result; 0 for a
// handle operation on a handle of the companion's. Kept out of the entry
// below: calling the loader's own (System V) functions makes a module-ABI
// function save the ten vector registers that ABI preserves, which the
// entry would otherwise pay on every operation it only hands over.
static __attribute__((noinline)) int MODULE_ABI own_operation(uint32_t code,
                                                             __builtin_ms_va_list args,
                                                             uint32_t *result) {
  switch (code) {
    case LOADER_OP_MODULE_DIR:
      *result = keep_module_dir(args);
      return 1;
    case LOADER_OP_STARTUP:
      *result = startup(args);
      return 1;
    case LOADER_OP_OPEN_KIND:
      *result = open_kind(args);
      return 1;
    case LOADER_OP_REPORT:
      *result = report(args);
      return 1;
    case LOADER_OP_MODULE_TYPE_ID:
      *result = type_id(args);
      return 1;
    case LOADER_OP_ACCEPT_MODULES:
      *result = accept_modules(args);
      return 1;
    case LOADER_OP_APPLY_PACKAGE:
      *result = apply_package(args);
      return 1;
    case LOADER_OP_CLOSE_HANDLE:
    case LOADER_OP_MODULE_VERSION:
    case LOADER_OP_MODULE_TYPE:
      return module_file_operation(code, args, result);
    default:
      return 0;
  }
}

uint32_t MODULE_ABI loader_operation(uint32_t code, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, code);
  uint32_t result;
  if (!owns_code(code) || !own_operation(code, args, &result)) {
    CompanionOperation operation = __atomic_load_n(&state.operation, __ATOMIC_ACQUIRE);
    result = operation ? operation(code, args) : LOADER_E_NOT_SUPPORTED;
  }
  __builtin_ms_va_end(args);
  return result;
}
