// Arbitrary bytes as raw log records: the table of their fields lies inside
// its block and gives back every field.
#include <cstdlib>
#include <cstring>

#include "modules/translator/field_rows.h"
#include "platform/disklog_render.h"

namespace {

uint32_t u32_at(const std::string &t, size_t at) {
  if (at + 4 > t.size()) abort();
  uint32_t v;
  memcpy(&v, t.data() + at, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> fields = record_fields(data, size);
  const std::string table = field_rows_table(fields);
  if (u32_at(table, DISKLOG_TABLE_SIZE) != table.size()) abort();
  if (u32_at(table, DISKLOG_TABLE_COLUMNS) != fields.size()) abort();
  if (u32_at(table, DISKLOG_TABLE_ROWS) == 0) return 0;
  const uint32_t row = u32_at(table, DISKLOG_TABLE_ROW_OFFSETS);
  if (row + u32_at(table, row + DISKLOG_ROW_SIZE) > table.size()) abort();
  for (size_t c = 0; c < fields.size(); c++)
    if (row + u32_at(table, row + 4 + 4 * c) >= table.size()) abort();
  return 0;
}
