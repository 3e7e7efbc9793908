// Answer texts of the categorisation service come from the network.
#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/cloud/urlcat/dia_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FakeConfig config;
  ScriptedDispatcher dns;
  dia client(config, dns);
  client.parse_reply("site.test/a/b", std::string(reinterpret_cast<const char *>(data), size));
  return 0;
}
