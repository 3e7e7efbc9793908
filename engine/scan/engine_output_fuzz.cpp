// Arbitrary bytes as a query buffer and as a modification list: the
// readers refuse or read, never outside the block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/scan/engine_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy exactly as long as the input, so reads past it are caught.
  std::vector<uint8_t> block(data, data + size);
  std::vector<QueryRecord> records;
  query_buffer_needed(block.data(), block.size());
  query_buffer_read(block.data(), block.size(), &records);
  std::vector<Modification> entries;
  u64 object_size = 0;
  if (size >= 8) memcpy(&object_size, data + size - 8, 4);
  if (modification_list_read(block.data(), block.size(), object_size, &entries)) {
    volatile u8 sink = 0;
    for (const Modification &m : entries) {
      for (u32 i = 0; i < m.length; i++) sink = sink ^ m.data[i];
    }
  }
  return 0;
}
