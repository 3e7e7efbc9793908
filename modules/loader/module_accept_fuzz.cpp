// The compatibility file the loader reads for operation 3026, from outside
// input: any bytes are either ranges or refused, never read past.
#include <cstddef>
#include <cstring>

#include "modules/loader/loader.h"
#include "platform/types.h"

namespace {

// Shared between the fuzz entry point, which sets the input and its size, and serve, which moves
// position through it.
const u8 *input;
size_t input_size;
size_t position;
int file_token;

u32 MODULE_ABI serve(u32 service, __builtin_ms_va_list args) {
  switch (service) {
    case 3: {
      // The five leading arguments are stepped over to reach the out pointer; opening also rewinds
      // to the first input byte.
      for (int i = 0; i < 5; i++) (void)__builtin_va_arg(args, u64);
      *__builtin_va_arg(args, void **) = &file_token;
      position = 0;
      return 0;
    }
    case 4: {
      (void)__builtin_va_arg(args, void *);
      u8 *buffer = __builtin_va_arg(args, u8 *);
      u64 length = __builtin_va_arg(args, u64);
      (void)__builtin_va_arg(args, u64);
      u64 *done = __builtin_va_arg(args, u64 *);
      // Small pieces, so that reads are split anywhere.
      size_t n = input_size - position;
      // After the last byte n is 0, and read_all takes that successful empty read as the end of
      // the file.
      if (n > length) n = length;
      if (n > 7) n = 7;
      memcpy(buffer, input + position, n);
      position += n;
      *done = n;
      return 0;
    }
    // Every other service reports success without doing anything.
    default:
      return 0;
  }
}

u32 MODULE_ABI host(u32 service, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, service);
  const u32 result = serve(service, args);
  __builtin_ms_va_end(args);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  input = data;
  input_size = size;
  EngineInterface *iface = nullptr;
  if (loader_main(LOADER_START, &iface, nullptr, 0, host, 0, nullptr) != 0) return 0;
  const u16 dir[] = {'/', 0}, compat[] = {'c', 0}, none[] = {0};
  iface->operation(LOADER_OP_MODULE_DIR, dir);
  // The last path is not empty, since module_accept skips the range check when compat_path is
  // empty.
  iface->operation(LOADER_OP_STARTUP, 1u, none, none, compat);
  u32 offered[] = {3, 1, 120, 4, 0, 7, 0, 0, 0};
  // A zero id ends this list at once, so newer refuses nothing and never reads past these three
  // words, although the length passed covers nine.
  u32 installed[] = {0, 0, 0};
  u32 accepted[9];
  iface->operation(LOADER_OP_ACCEPT_MODULES, installed, offered, accepted, u64{sizeof offered});
  loader_main(LOADER_STOP, nullptr, nullptr, 0, nullptr, 0, nullptr);
  return 0;
}
