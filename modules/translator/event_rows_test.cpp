// Event records read into rows, and the rows laid out as a table and as
// text lines.
#include "modules/translator/event_rows.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/disklog_render.h"
#include "platform/event_log.h"
#include "platform/event_record.h"

namespace {

// The tests turn records into rows and compare these directly, or write them to a table and decode
// that again. Records come from the event log's own builders, or from hand_record where the exact
// parameter string or the raw offsets matter. The table decoder follows the stored offsets instead
// of assuming where texts lie, so a layout mistake shows up as a wrong row or a failed bounds
// check.
u32 u32_at(const char *p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}

std::string utf8_at(const char *p) {
  std::string s;
  // The comma operator loads a unit and then tests it, so the loop ends at the zero unit.
  for (u16 c; memcpy(&c, p, 2), c; p += 2) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | c >> 6);
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Units from 0x800 up take three bytes, so U+65E5 becomes E6 97 A5. Surrogate pairs are not
      // joined, which limits test texts to characters of one unit.
      s += static_cast<char>(0xE0 | c >> 12);
      s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

// Reads a table back, checking that everything lies inside the block.
EventRows table_rows(const std::string &table) {
  const char *t = table.data();
  const u32 size = u32_at(t + DISKLOG_TABLE_SIZE);
  EXPECT_EQ(size, table.size());
  EXPECT_EQ(u32_at(t + DISKLOG_TABLE_COLUMNS), 2u);
  EventRows rows;
  for (u32 i = 0; i < u32_at(t + DISKLOG_TABLE_ROWS); i++) {
    const u32 at = u32_at(t + DISKLOG_TABLE_ROW_OFFSETS + 4 * i);
    EXPECT_EQ(at % 4, 0u);
    const char *row = t + at;
    EXPECT_LE(at + u32_at(row + DISKLOG_ROW_SIZE), size);
    rows.emplace_back(utf8_at(row + u32_at(row + DISKLOG_ROW_LABEL)),
                      utf8_at(row + u32_at(row + DISKLOG_ROW_VALUE)));
  }
  return rows;
}

EventRows rows_of(const void *record, size_t length) {
  EventRows rows;
  EXPECT_TRUE(event_rows(static_cast<const uint8_t *>(record), length, &rows));
  return rows;
}

// A parameter record with the given UTF-16 parameter string.
std::string hand_record(const std::u16string &params) {
  // Seven header words fill 28 bytes, so the block starts at 28 and its string 16 bytes later. The
  // extra unit in the size is the terminator: "${A}=b" has 6 units, giving a block of 16 + 14 = 30
  // bytes and a record of 58.
  std::string r(28, '\0');
  const u32 block_size = 16 + 2 * static_cast<u32>(params.size() + 1);
  const u32 header[7] = {28, 1, 0, 28, 0, 0, 1};
  memcpy(&r[0], header, sizeof header);
  const u32 block[4] = {16, block_size, 0x15100001, 16};
  r.append(reinterpret_cast<const char *>(block), sizeof block);
  r.append(reinterpret_cast<const char *>(params.c_str()), 2 * (params.size() + 1));
  return r;
}

TEST(EventRows, ParameterAndTextRecords) {
  EventLogArg param("Param", "loglevel");
  EventLogArg reason("Reason", EventCode{0x1410000C});
  // An argument without a name must come back with an empty label and its value whole, although
  // that value holds '=' and '}'.
  EventLogArg odd("", "a=b}");
  buffer *rec = event_log_build_record(0x2000118, 0x80000000, 0x1510007F, &param, &reason, &odd);
  const EventRows want = {
      {"Event", "0x1510007F"}, {"Param", "loglevel"}, {"Reason", "0x1410000C"}, {"", "a=b}"}};
  const EventRows rows = rows_of(BufferData(rec), BufferLength(rec));
  // The rows own copies of their texts, so the record can be freed before they are compared.
  BufferFree(rec);
  EXPECT_EQ(rows, want);
  EXPECT_EQ(table_rows(event_rows_table(rows)), want);
  EXPECT_EQ(event_rows_text(rows), "Event: 0x1510007F\nParam: loglevel\nReason: 0x1410000C\na=b}\n");

  buffer *text = event_log_build_text_record(1, 0, "queue full");
  EXPECT_EQ(rows_of(BufferData(text), BufferLength(text)), (EventRows{{"Message", "queue full"}}));
  BufferFree(text);
}

TEST(EventRows, KeepsNonAsciiTextAndEscapes) {
  // The first bar is escaped and belongs to the text; the second separates the entries. Pair is
  // marked as a number but is not all digits, so it is not turned into hexadecimal.
  const std::string r = hand_record(u"${Path}=Z\u00fcrich\\|\u65e5|#{Pair}=3,-1");
  const EventRows want = {
      {"Event", "0x15100001"}, {"Path", "Z\u00fcrich|\u65e5"}, {"Pair", "3,-1"}};
  EXPECT_EQ(table_rows(event_rows_table(rows_of(r.data(), r.size()))), want);
}

TEST(EventRows, RefusesMalformedRecords) {
  const std::string good = hand_record(u"${A}=b");
  EventRows rows;
  // The block reaches exactly to the end of the record, so cutting off even one byte must make it
  // fail.
  for (size_t n = 0; n < good.size(); n++)
    EXPECT_FALSE(event_rows(reinterpret_cast<const uint8_t *>(good.data()), n, &rows)) << n;
  struct Case {
    const char *what;
    size_t at;
    u32 value;
  } cases[] = {
      {"unknown kind", 24, 7},
      {"body outside", 12, 4096},
      {"no body", 12, 0},
      {"block larger than record", 32, 4096},
      {"block smaller than its header", 32, 8},
      {"string inside the block header", 40, 4},
      {"string beyond the block", 40, 64},
  };
  // Each case overwrites one word of a good record: 12 is the body offset, 24 the kind, 32 the
  // block size and 40 the string offset. A string offset of 64 points to byte 92, past the end at
  // 58.
  for (const Case &c : cases) {
    std::string bad = good;
    memcpy(&bad[c.at], &c.value, 4);
    EXPECT_FALSE(event_rows(reinterpret_cast<const uint8_t *>(bad.data()), bad.size(), &rows))
        << c.what;
  }
}

}  // namespace
