// A companion for the loader's host tests: remembers what its open entry was
// given and answers two test operations.
//   13001 (six u64 values, u64 *out): copies the values and the code to out[0..6]
//   13002 (u32 *kind, u32 *flags, u16 *dir, u64 dir_units, HostCallback *callback):
//         what the last open was given
#include <cstring>

#include "modules/loader/companion.h"

namespace {

uint32_t last_kind, last_flags;
uint16_t last_dir[4096];
HostCallback last_callback;
int handles;

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_open(
    uint32_t kind, uint32_t flags, const uint16_t *module_dir, HostCallback callback,
    void **handle_out) {
  last_kind = kind;
  last_flags = flags;
  size_t n = 0;
  while (module_dir[n] && n + 1 < sizeof last_dir / 2) {
    last_dir[n] = module_dir[n];
    n++;
  }
  last_dir[n] = 0;
  last_callback = callback;
  *handle_out = reinterpret_cast<void *>(static_cast<uintptr_t>(0x1000 + ++handles));
  return 0;
}

extern "C" __attribute__((visibility("default"))) uint32_t MODULE_ABI module_companion_operation(
    uint32_t code, __builtin_ms_va_list args) {
  if (code == 13001) {
    uint64_t values[6];
    for (uint64_t &v : values) v = __builtin_va_arg(args, uint64_t);
    uint64_t *out = __builtin_va_arg(args, uint64_t *);
    memcpy(out, values, sizeof values);
    out[6] = code;
    return 0;
  }
  if (code == 13002) {
    *__builtin_va_arg(args, uint32_t *) = last_kind;
    *__builtin_va_arg(args, uint32_t *) = last_flags;
    uint16_t *dir = __builtin_va_arg(args, uint16_t *);
    uint64_t units = __builtin_va_arg(args, uint64_t);
    *__builtin_va_arg(args, HostCallback *) = last_callback;
    size_t n = 0;
    while (last_dir[n] && n + 1 < units) {
      dir[n] = last_dir[n];
      n++;
    }
    dir[n] = 0;
    return 0;
  }
  return 7000;
}
