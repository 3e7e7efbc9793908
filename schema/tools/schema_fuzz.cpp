// Feeds arbitrary JSON to the reader of every registered settings type and
// writes back and releases what it accepted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "schema/catalog.h"
#include "schema/registry.h"
#include "schema/tools/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the type, the rest is the JSON text.
  const std::size_t row = (data[0] | data[1] << 8) % SettingsTypeRegistryCount;
  const std::string input(reinterpret_cast<const char *>(data + 2), size - 2);
  std::string output;
  probe_get_set(static_cast<int>(SchemaCatalog[row].type_id), input, &output);
  return 0;
}
