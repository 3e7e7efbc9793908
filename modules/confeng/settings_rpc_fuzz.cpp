// Request texts from other programs through the JSON-RPC methods.
#include <cstdint>
#include <string>

#include "modules/confeng/settings_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static SettingsStore store("");
  static const uint32_t opened = store.Open();
  if (opened != 0) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> changed;
  settings_rpc_reply(&store, text.c_str(), &changed);
  return 0;
}
