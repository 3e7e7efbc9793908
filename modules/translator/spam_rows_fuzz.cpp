// Arbitrary bytes as antispam log records: either refused, or four columns
// whose rows table lies inside its block.
#include <cstdlib>
#include <cstring>

#include "modules/translator/field_rows.h"
#include "modules/translator/spam_rows.h"
#include "platform/disklog_render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> fields;
  if (!spam_rows_fields(data, size, &fields)) {
    if (!fields.empty()) abort();
    return 0;
  }
  if (fields.size() != 4) abort();
  const std::string table = field_rows_table(fields);
  uint32_t length;
  memcpy(&length, table.data() + DISKLOG_TABLE_SIZE, 4);
  if (length != table.size()) abort();
  return 0;
}
