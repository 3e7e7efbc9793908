// Feeds arbitrary bytes as event records to the renderer and the record
// text: every rendering must lie inside its block, rows and strings included.
#include <cstdlib>
#include <cstring>

#include "platform/disklog_render.h"
#include "platform/event_record.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

u32 u32_at(const char *p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}

void check_string(const char *block, u32 size, u32 at) {
  check(at < size);
  for (; at + 1 < size; at += 2)
    if (!block[at] && !block[at + 1]) return;
  abort();
}

void check_table(const char *t) {
  const u32 size = u32_at(t + DISKLOG_TABLE_SIZE);
  check(size >= 16 && u32_at(t + DISKLOG_TABLE_COLUMNS) == 2);
  const u32 rows = u32_at(t + DISKLOG_TABLE_ROWS);
  check(16 + 4ull * rows <= size);
  for (u32 i = 0; i < rows; i++) {
    const u32 row = u32_at(t + DISKLOG_TABLE_ROW_OFFSETS + 4 * i);
    check(row + 12ull <= size);
    const u32 row_size = u32_at(t + row + DISKLOG_ROW_SIZE);
    check(row + static_cast<unsigned long long>(row_size) <= size);
    check_string(t, row + row_size, row + u32_at(t + row + DISKLOG_ROW_LABEL));
    check_string(t, row + row_size, row + u32_at(t + row + DISKLOG_ROW_VALUE));
  }
}

}  // namespace

// Input: a flag byte, then either a whole record (flag bit 0 clear) or the
// parameter string of a well-formed parameter record (set), so that the
// argument parsing is reached quickly.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const bool wrap = data[0] & 1;
  data++;
  size--;
  const size_t head = wrap ? 28 + 16 : 0;
  // The record in a block of its own size, so reads past it are caught.
  const size_t total = head + size;
  char *record = static_cast<char *>(malloc(total ? total : 1));
  if (wrap) {
    const u32 words[11] = {28, 1, 0, 28, 0, 0, 1, 16, static_cast<u32>(16 + size), 0x15100001, 16};
    memcpy(record, words, sizeof words);
  }
  if (size) memcpy(record + head, data, size);
  size = total;
  if (void *table = disklog_render_rows(DISKLOG_TYPE_EVENT, DISKLOG_FORMAT_ROWS, record,
                                        static_cast<u32>(size))) {
    check_table(static_cast<const char *>(table));
    free(table);
  }
  BufferFree(event_record_text(record, size, 1, 1));
  free(record);
  return 0;
}
