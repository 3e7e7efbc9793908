// Fuzzes the console's daemon-message handler with whole frames as the
// loop connection cuts them (the size word is the frame's length).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipc/ipc_message.h"
#include "ipc/rpc_api_testing.h"
#include "platform/event_log.h"
#include "syscon/main/settings_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static bool quiet = (event_log_init_quiet(), true);
  (void)quiet;
  // A subscription's confirmation reads the subtree again: unanswered here.
  static rpc_api_testing::Unanswering settings_source;
  static rpc_api_testing::Installed installed(&settings_source);
  if (size > IPC_FRAME_MAX) return 0;
  std::vector<u8> frame(data, data + size);
  if (frame.size() < IPC_HEADER_SIZE) frame.resize(IPC_HEADER_SIZE);
  const u32 length = static_cast<u32>(frame.size());
  memcpy(frame.data(), &length, sizeof length);
  console_handle_message(reinterpret_cast<const IpcMessageHeader *>(frame.data()));
  return 0;
}
