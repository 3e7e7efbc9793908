// Fuzzes the reading of yum's "check-update" output and the repository
// metadata: any bytes give entries or a refusal, never a fault.
#include <cstring>

#include "daemon/update/appliance_updates.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  for (const std::string &entry : yum_packages_parse(text, size))
    if (entry.empty()) __builtin_trap();
  std::vector<ProductMetadata> records;
  const int installed[4] = {1, 2, 5, 0};
  if (product_metadata_parse(text, size, &records) &&
      product_metadata_choose(records, installed) >= static_cast<int>(records.size()))
    __builtin_trap();
  return 0;
}
