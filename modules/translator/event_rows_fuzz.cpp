// Arbitrary bytes as event records: every table laid out from the rows must
// lie inside its block.
#include <cstdlib>
#include <cstring>

#include "modules/translator/event_rows.h"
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
  EventRows rows;
  if (!event_rows(data, size, &rows)) return 0;
  const std::string table = event_rows_table(rows);
  if (u32_at(table, DISKLOG_TABLE_SIZE) != table.size()) abort();
  for (uint32_t i = 0; i < u32_at(table, DISKLOG_TABLE_ROWS); i++) {
    const uint32_t row = u32_at(table, DISKLOG_TABLE_ROW_OFFSETS + 4 * i);
    if (row + u32_at(table, row + DISKLOG_ROW_SIZE) > table.size()) abort();
  }
  event_rows_text(rows);
  return 0;
}
