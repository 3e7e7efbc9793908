// Arbitrary engine output as a value table: the reader must refuse what
// does not fit its block, and what it accepts must render in both forms.
#include <cstddef>
#include <cstdint>

#include "daemon/logs/engine_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  log_value_table table;
  if (!log_value_table_parse(data, size, &table)) return 0;
  buffer *out = BufferNew(256);
  disklog_record_view view{{1, 0, 7, 0, 0, 0, 0}, 0, "ndl1.dat", nullptr};
  disklog_expand_values(out, &view, &table);
  disklog_format_values(out, &table);
  BufferFree(out);
  return 0;
}
