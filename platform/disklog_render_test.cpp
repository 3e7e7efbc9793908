#include "platform/disklog_render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/event_log.h"
#include "platform/event_record.h"

namespace {

using Rows = std::vector<std::pair<std::u16string, std::u16string>>;

u32 u32_at(const char *p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}

std::u16string utf16_at(const char *p) {
  std::u16string s;
  for (u16 c; memcpy(&c, p, 2), c; p += 2) s.push_back(static_cast<char16_t>(c));
  return s;
}

// Reads a rendering back, checking that everything lies inside the block.
Rows rows_of(void *block) {
  const char *t = static_cast<const char *>(block);
  const u32 size = u32_at(t + DISKLOG_TABLE_SIZE);
  EXPECT_EQ(u32_at(t + DISKLOG_TABLE_COLUMNS), 2u);
  const u32 n = u32_at(t + DISKLOG_TABLE_ROWS);
  Rows rows;
  for (u32 i = 0; i < n; i++) {
    const u32 at = u32_at(t + DISKLOG_TABLE_ROW_OFFSETS + 4 * i);
    EXPECT_LT(at, size);
    EXPECT_EQ(at % 4, 0u);
    const char *row = t + at;
    EXPECT_LE(at + u32_at(row + DISKLOG_ROW_SIZE), size);
    rows.emplace_back(utf16_at(row + u32_at(row + DISKLOG_ROW_LABEL)),
                      utf16_at(row + u32_at(row + DISKLOG_ROW_VALUE)));
  }
  free(block);
  return rows;
}

struct Record {
  explicit Record(buffer *b) : buf(b) {}
  ~Record() { BufferFree(buf); }
  const void *data() const { return BufferData(buf); }
  u32 size() const { return static_cast<u32>(BufferLength(buf)); }
  buffer *buf;
};

std::string text_of(buffer *b) {
  std::string s = BufferCStr(b);
  BufferFree(b);
  return s;
}

TEST(DisklogRender, ParameterRecordRows) {
  EventLogArg param("Param", "loglevel");
  EventLogArg reason("Reason", EventCode{0x1410000C});
  EventLogArg odd("", "a=b}");
  Record rec(event_log_build_record(0x2000118, 0x80000000, 0x1510007F, &param, &reason, &odd));
  void *block = DisklogAlloc(DISKLOG_TYPE_EVENT, DISKLOG_FORMAT_ROWS, rec.data(), rec.size());
  ASSERT_NE(block, nullptr);
  const Rows want = {{u"Event", u"0x1510007F"},
                     {u"Param", u"loglevel"},
                     {u"Reason", u"0x1410000C"},
                     {u"", u"a=b}"}};
  EXPECT_EQ(rows_of(block), want);
}

TEST(DisklogRender, TextRecordAndRecordText) {
  Record rec(event_log_build_text_record(1, 0, "queue full"));
  EXPECT_EQ(rows_of(disklog_render_rows(2, 1, rec.data(), rec.size())),
            (Rows{{u"Message", u"queue full"}}));

  EventLogArg file("File", "/var/x");
  Record param(event_log_build_record(1, 0, 0x15100059, &file));
  EXPECT_EQ(text_of(event_record_text(param.data(), param.size(), 1, 1)),
            "Event: 0x15100059\nFile: /var/x\n");
  EXPECT_EQ(text_of(event_record_values_text(param.data(), param.size())), "0x15100059\n/var/x\n");
  EXPECT_EQ(text_of(event_record_text(param.data(), param.size(), 1, 0)), "Event\nFile\n");
}

// Builds a parameter record by hand with the given UTF-16 parameter string.
std::string hand_record(const std::u16string &params, u32 kind = 1) {
  std::string r(28, '\0');
  const u32 block_size = 16 + 2 * static_cast<u32>(params.size() + 1);
  const u32 header[7] = {28, 1, 0, 28, 0, 0, kind};
  memcpy(&r[0], header, sizeof header);
  const u32 block[4] = {16, block_size, 0x15100001, 16};
  r.append(reinterpret_cast<const char *>(block), sizeof block);
  r.append(reinterpret_cast<const char *>(params.c_str()), 2 * (params.size() + 1));
  return r;
}

TEST(DisklogRender, KeepsNonAsciiTextAndEscapes) {
  const std::string r = hand_record(u"${Path}=Z\u00fcrich\\|\u65e5|#{Pair}=3,-1");
  const Rows want = {{u"Event", u"0x15100001"},
                     {u"Path", u"Z\u00fcrich|\u65e5"},
                     {u"Pair", u"3,-1"}};
  EXPECT_EQ(rows_of(disklog_render_rows(2, 1, r.data(), static_cast<u32>(r.size()))), want);
}

TEST(DisklogRender, RefusesMalformedRecords) {
  const std::string good = hand_record(u"${A}=b");
  // Every cut of a record is refused: the block or its string is incomplete.
  for (size_t n = 0; n < good.size(); n++)
    EXPECT_EQ(disklog_render_rows(2, 1, good.data(), static_cast<u32>(n)), nullptr) << n;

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
  for (const Case &c : cases) {
    std::string bad = good;
    memcpy(&bad[c.at], &c.value, 4);
    EXPECT_EQ(disklog_render_rows(2, 1, bad.data(), static_cast<u32>(bad.size())), nullptr)
        << c.what;
  }
  EXPECT_EQ(disklog_render_rows(3, 1, good.data(), static_cast<u32>(good.size())), nullptr);
  EXPECT_EQ(disklog_render_rows(2, 2, good.data(), static_cast<u32>(good.size())), nullptr);

  // Without a rendering the text is empty.
  buffer *text = event_record_text(good.data(), 10, 1, 1);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(BufferLength(text), 0u);
  BufferFree(text);
}

void *one_row(u32, u32, const void *, u32) {
  // Table with one row whose label and value are "T" and "V".
  const u32 block[] = {40, 0, 2, 1, 20, 20, 12, 16, 'T', 'V'};
  void *p = malloc(sizeof block);
  memcpy(p, block, sizeof block);
  return p;
}

TEST(DisklogRender, InstalledRendererTakesOver) {
  const std::string r = hand_record(u"${A}=b");
  DisklogAllocInstall(one_row);
  buffer *text = event_record_text(r.data(), r.size(), 1, 1);
  DisklogAllocInstall(nullptr);
  EXPECT_EQ(text_of(text), "T: V\n");
  EXPECT_EQ(text_of(event_record_text(r.data(), r.size(), 1, 1)), "Event: 0x15100001\nA: b\n");
}

}  // namespace
