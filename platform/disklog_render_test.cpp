#include "platform/disklog_render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/event_log.h"
#include "platform/event_record.h"

namespace {

std::string text_of(buffer *b) {
  std::string s = BufferCStr(b);
  BufferFree(b);
  return s;
}

void *two_rows(u32 type, u32 format, const void *, u32) {
  if (type != DISKLOG_TYPE_EVENT || format != DISKLOG_FORMAT_ROWS) return nullptr;
  // Rows ("T", "V") and ("", "W"): UTF-16LE texts after each row header.
  const u32 block[] = {64, 0, 2, 2, 24, 44, 20, 12, 16, 'T', 'V', 20, 12, 16, 0, 'W'};
  void *p = malloc(sizeof block);
  memcpy(p, block, sizeof block);
  return p;
}

TEST(DisklogRender, RecordTextComesFromTheInstalledRenderer) {
  EventLogArg file("File", "/var/x");
  buffer *record = event_log_build_record(1, 0, 0x15100059, &file);
  const void *data = BufferData(record);
  const size_t size = BufferLength(record);

  // Without a renderer a record has no text.
  EXPECT_EQ(DisklogAlloc(DISKLOG_TYPE_EVENT, DISKLOG_FORMAT_ROWS, data, static_cast<u32>(size)),
            nullptr);
  EXPECT_EQ(text_of(event_record_text(data, size, 1, 1)), "");

  DisklogAllocInstall(two_rows);
  EXPECT_EQ(text_of(event_record_text(data, size, 1, 1)), "T: V\n: W\n");
  EXPECT_EQ(text_of(event_record_values_text(data, size)), "V\nW\n");
  EXPECT_EQ(text_of(event_record_text(data, size, 1, 0)), "T\n\n");
  DisklogAllocInstall(nullptr);
  BufferFree(record);
}

}  // namespace
