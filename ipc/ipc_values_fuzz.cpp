// The typed-value formatter over arbitrary lists placed right behind a
// message header, as a peer could send them.
#include <cstdlib>
#include <cstring>

#include "ipc/ipc_value_list.h"
#include "platform/event_log.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static const bool quiet = (event_log_init_quiet(), true);
  (void)quiet;
  if (size > (1u << 20)) return 0;
  const size_t total = IPC_HEADER_SIZE + size;
  auto *m = static_cast<IpcMessageHeader *>(calloc(1, total));
  m->size = static_cast<u32>(total);
  memcpy(reinterpret_cast<u8 *>(m) + IPC_HEADER_SIZE, data, size);
  BufferFree(ipc_values_format(m, m->size, IPC_HEADER_SIZE));
  free(m);
  return 0;
}
