/*
 * Checks how an event record becomes text with and without an installed renderer. The fixture
 * takes out the current renderer and builds one record; a fake renderer then answers any record
 * with the same two rows and notes its arguments in a shared variable. The texts made from the
 * record are compared with those rows. Teardown puts back the saved renderer and the column count,
 * since both are globals that outlive a test.
 */
#include "platform/disklog_render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/event_log.h"
#include "platform/event_record.h"

namespace {

// What the renderer below was last asked for.
struct Asked {
  u32 type = 0, format = 0, length = 0;
  const void *record = nullptr;
} asked;
// Column count fixed_rows writes into the table header; a test lowers it to 1 to get a table whose
// rows are ignored.
u32 table_columns = 2;

// Overwrites four bytes that must already be in the string. memcpy is used because an offset need
// not be a multiple of four.
void put_u32(std::string *out, size_t at, u32 v) { memcpy(&(*out)[at], &v, sizeof v); }

// The + 1 takes in the terminator that c_str() guarantees, so an empty string still adds two
// bytes.
void append_utf16(std::string *out, const std::u16string &s) {
  out->append(reinterpret_cast<const char *>(s.c_str()), 2 * (s.size() + 1));
}

// A fixed table of rows ("Name", "one"), ("", "two"), whatever the record.
void *fixed_rows(u32 type, u32 format, const void *record, u32 length) {
  asked = {type, format, length, record};
  const std::u16string rows[2][2] = {{u"Name", u"one"}, {u"", u"two"}};
  // The header and two row offsets take 24 bytes, so row 0 starts at 24. Its label lies at 12
  // within the row, its value at 22 after the 10 bytes of "Name", and its size is 30. Row 1
  // therefore starts at 54 and the block ends at 76.
  std::string t(16 + 4 * 2, '\0');
  put_u32(&t, DISKLOG_TABLE_COLUMNS, table_columns);
  put_u32(&t, DISKLOG_TABLE_ROWS, 2);
  for (u32 i = 0; i < 2; i++) {
    const size_t row = t.size();
    put_u32(&t, DISKLOG_TABLE_ROW_OFFSETS + 4 * i, static_cast<u32>(row));
    t.append(12, '\0');
    put_u32(&t, row + DISKLOG_ROW_LABEL, static_cast<u32>(t.size() - row));
    append_utf16(&t, rows[i][0]);
    put_u32(&t, row + DISKLOG_ROW_VALUE, static_cast<u32>(t.size() - row));
    append_utf16(&t, rows[i][1]);
    put_u32(&t, row + DISKLOG_ROW_SIZE, static_cast<u32>(t.size() - row));
  }
  put_u32(&t, DISKLOG_TABLE_SIZE, static_cast<u32>(t.size()));
  // The receiver releases a rendering with free, so the block has to come from malloc.
  void *block = malloc(t.size());
  memcpy(block, t.data(), t.size());
  return block;
}

// Takes ownership of the buffer and frees it. A null buffer fails the test and gives a text that
// cannot be mistaken for an empty one.
std::string text_of(buffer *b) {
  EXPECT_NE(b, nullptr);
  if (!b) return "(none)";
  std::string s = BufferCStr(b);
  BufferFree(b);
  return s;
}

class DisklogRender : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DisklogAllocInstall(nullptr);
    record_ = event_log_build_text_record(1, 0, "queue full");
  }
  void TearDown() override {
    DisklogAllocInstall(saved_);
    table_columns = 2;
    BufferFree(record_);
  }
  const void *data() const { return BufferData(record_); }
  size_t size() const { return BufferLength(record_); }
  buffer *record_ = nullptr;
  disklog_alloc_fn saved_ = nullptr;
};

TEST_F(DisklogRender, WithoutRendererARecordHasNoText) {
  EXPECT_EQ(DisklogAlloc(DISKLOG_TYPE_EVENT, DISKLOG_FORMAT_ROWS, data(), static_cast<u32>(size())),
            nullptr);
  EXPECT_EQ(text_of(event_record_text(data(), size(), 1, 1)), "");
  EXPECT_EQ(text_of(event_record_values_text(data(), size())), "");
}

TEST_F(DisklogRender, InstalledRendererGivesTheRowsAsText) {
  EXPECT_EQ(DisklogAllocInstall(fixed_rows), nullptr);
  EXPECT_EQ(text_of(event_record_text(data(), size(), 1, 1)), "Name: one\n: two\n");
  EXPECT_EQ(asked.type, DISKLOG_TYPE_EVENT);
  EXPECT_EQ(asked.format, DISKLOG_FORMAT_ROWS);
  EXPECT_EQ(asked.record, data());
  EXPECT_EQ(asked.length, size());
  // With the last argument 0 the values are left out; the empty label of the second row still
  // yields its own line.
  EXPECT_EQ(text_of(event_record_text(data(), size(), 1, 0)), "Name\n\n");
  EXPECT_EQ(text_of(event_record_values_text(data(), size())), "one\ntwo\n");

  // A table of fewer than two columns is not read.
  table_columns = 1;
  EXPECT_EQ(text_of(event_record_text(data(), size(), 1, 1)), "");

  EXPECT_EQ(DisklogAllocInstall(nullptr), fixed_rows);
  table_columns = 2;
  EXPECT_EQ(text_of(event_record_text(data(), size(), 1, 1)), "");
}

}  // namespace
