// Feeds arbitrary messages to the management requests that read words and
// texts by offset (99, 100, 101 and 4096, without a connection and with
// nobody to send to, on recording machines) and arbitrary texts to the
// listeners' secret marking.
// The first byte picks the target; the message's length word is made true.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/mgmt/mdm_listener.h"
#include "daemon/mgmt/mdm_machines_testutil.h"
#include "daemon/mgmt/mdm_requests.h"
#include "daemon/mgmt/mdm_task_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t target = data[0] % 5;
  ++data;
  --size;
  if (target == 4) {
    std::string scrubbed;
    mdm_listener_text(std::string(reinterpret_cast<const char *>(data), size).c_str(),
                      &scrubbed);
    return 0;
  }
  if (size < IPC_HEADER_SIZE || size > 4096) return 0;
  std::vector<uint32_t> words((size + 3) / 4);
  memcpy(words.data(), data, size);
  auto *msg = reinterpret_cast<IpcMessageHeader *>(words.data());
  msg->size = static_cast<uint32_t>(size);
  RecordingMachine local(false);
  RecordingMachine guests(true);
  mdm_machines_replace(&local, &guests);
  switch (target) {
    case 0:
      mdm_status_request(nullptr, msg);
      break;
    case 1:
      mdm_announce_request(nullptr, msg);
      break;
    case 2:
      msg->id = 101;
      mdm_task_start_request(nullptr, msg);
      break;
    default:
      mdm_command_request(nullptr, msg);
      break;
  }
  mdm_machines_replace(nullptr, nullptr);
  return 0;
}
