// Request 85 as a client may send it: any bytes after a header whose size
// word is the message's own, as the read path hands messages on.
#include <cstring>
#include <vector>

#include "daemon/scan/exclusions.h"
#include "ipc/ipc_message.h"
#include "platform/event_log.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static const bool quiet = (event_log_init_quiet(), true);
  (void)quiet;
  if (size < IPC_HEADER_SIZE) return 0;
  // Exactly the message's bytes, so that a read past it is caught.
  std::vector<u8> message(data, data + size);
  const u32 length = static_cast<u32>(size);
  memcpy(message.data(), &length, sizeof length);
  handle_is_path_excluded(nullptr, reinterpret_cast<const IpcMessageHeader *>(message.data()));
  return 0;
}
