// Raw log records split into fields and laid out as one row.
#include "modules/translator/field_rows.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/disklog_render.h"

namespace {

using Fields = std::vector<std::string>;

// A read outside the table fails the test but gives 0 instead of touching memory, so the remaining
// checks can still run.
u32 u32_at(const std::string &t, size_t at) {
  u32 v = 0;
  EXPECT_LE(at + 4, t.size());
  if (at + 4 <= t.size()) memcpy(&v, t.data() + at, 4);
  return v;
}

// The row of a table read back as UTF-8 (ASCII here), checking bounds.
Fields table_fields(const std::string &table) {
  EXPECT_EQ(u32_at(table, DISKLOG_TABLE_SIZE), table.size());
  const u32 columns = u32_at(table, DISKLOG_TABLE_COLUMNS);
  Fields fields;
  // A table without rows has no row offset, so the reader must stop before asking for one.
  if (u32_at(table, DISKLOG_TABLE_ROWS) == 0) return fields;
  EXPECT_EQ(u32_at(table, DISKLOG_TABLE_ROWS), 1u);
  const u32 row = u32_at(table, DISKLOG_TABLE_ROW_OFFSETS);
  EXPECT_LE(row + u32_at(table, row + DISKLOG_ROW_SIZE), table.size());
  for (u32 c = 0; c < columns; c++) {
    std::string text;
    // The text ends where both bytes of a unit are zero. Only low bytes are kept, which is enough
    // for ASCII, and at() throws if the terminator is missing.
    for (size_t at = row + u32_at(table, row + 4 + 4 * c); table.at(at) || table.at(at + 1);
         at += 2)
      text += table[at];
    fields.push_back(text);
  }
  return fields;
}

TEST(FieldRows, FieldsOfRawBodies) {
  // The lengths are spelled out because a string built from the literal alone would stop at its
  // first NUL.
  const struct {
    std::string body;
    Fields fields;
  } cases[] = {
      {std::string("2026-01-01\0usb\0root\0block\0", 26), {"2026-01-01", "usb", "root", "block"}},
      {std::string("last\0no-terminator", 18), {"last", "no-terminator"}},
      {std::string("\0\0x", 3), {"", "", "x"}},
      {"", {}},
  };
  for (const auto &c : cases) {
    const auto *body = reinterpret_cast<const uint8_t *>(c.body.data());
    EXPECT_EQ(record_fields(body, c.body.size()), c.fields) << c.body;
    // The table is built from the expected fields, so a splitting mistake cannot disturb the
    // layout check.
    EXPECT_EQ(table_fields(field_rows_table(c.fields)), c.fields) << c.body;
  }
}

TEST(FieldRows, OnlyTheRawLogsAreReadAsFields) {
  // Types up to 13 are tried to cover the neighbours on both sides of the accepted ones.
  for (u32 type = 0; type < 14; type++)
    EXPECT_EQ(field_rows_type(type), type == 4 || (type >= 8 && type <= 11)) << type;
}

}  // namespace
