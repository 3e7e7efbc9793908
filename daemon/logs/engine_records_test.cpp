// Engine-encoded records: the value-table reader on hand-made blocks, and,
// through the real loader with our scanner and translation modules, the
// decode with its size retry, the log texts, the expanded entries, the
// scan-log rendering and the threat log's record image.
#include "daemon/logs/engine_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/logs/disklog.h"
#include "daemon/logs/disklog_testutil.h"
#include "engine/host/engine_instance.h"

namespace {

using disklog_test::put32;
using disklog_test::put64;

std::string utf16(const std::u16string &text) {
  return std::string(reinterpret_cast<const char *>(text.c_str()), (text.size() + 1) * 2);
}

// A table of entries with the given values, laid out as the engine does.
std::string table_block(u32 word, const std::vector<std::vector<std::u16string>> &entries) {
  // The table has one values-per-entry count, taken from the first entry, so callers must give
  // each entry the same number of values.
  const u32 per_entry = entries.empty() ? 0 : static_cast<u32>(entries[0].size());
  std::string entry_bytes;
  std::vector<u32> entry_at;
  // Entries follow the 16-byte header and one offset word per entry: with two entries the first
  // starts at byte 24.
  const u32 first = 16 + 4 * static_cast<u32>(entries.size());
  for (const auto &values : entries) {
    entry_at.push_back(first + static_cast<u32>(entry_bytes.size()));
    std::string texts;
    std::string offsets;
    for (const auto &v : values) {
      // Relative to the entry's start, past its value word and offsets: with two values the first
      // text is at 12.
      offsets += put32(4 + 4 * per_entry + static_cast<u32>(texts.size()));
      texts += utf16(v);
    }
    entry_bytes += put32(word) + offsets + texts;
  }
  std::string block = put32(first + static_cast<u32>(entry_bytes.size())) + put32(0) +
                      put32(per_entry) + put32(static_cast<u32>(entries.size()));
  for (u32 at : entry_at) block += put32(at);
  return block + entry_bytes;
}

TEST(ValueTable, ReaderKeepsInsideItsBlock) {
  // This block is 64 bytes: entry 0 at 24 takes 22 bytes, so entry 1 starts at 46 and its words
  // are read unaligned. The empty value is a lone terminator.
  const std::string good = table_block(7, {{u"a", u"bc"}, {u"", u"d"}});
  log_value_table table;
  ASSERT_TRUE(log_value_table_parse(good.data(), good.size(), &table));
  ASSERT_EQ(table.entries.size(), 2u);
  EXPECT_EQ(table.values_per_entry, 2u);
  EXPECT_EQ(table.entries[0].value_word, 7u);
  EXPECT_EQ(table.entries[0].values, (std::vector<std::u16string>{u"a", u"bc"}));
  EXPECT_EQ(table.entries[1].values, (std::vector<std::u16string>{u"", u"d"}));

  auto with_word = [&](size_t at, u32 value) {
    std::string bytes = good;
    const std::string w = put32(value);
    bytes.replace(at, 4, w);
    return bytes;
  };
  // Entry 0's offset, 24, read from the first slot after the header; entry0 + 4 below is its first
  // value offset.
  const u32 entry0 = disklog_test::le32(good, 16);
  // The last value's terminator cut off, the table's own size following.
  std::string unterminated = good.substr(0, good.size() - 2);
  // Without this the size word would still say 64 for a 62-byte block, and the own-size check
  // would refuse it before the terminator was looked for.
  unterminated.replace(0, 4, put32(static_cast<u32>(unterminated.size())));
  // Where the numbers matter: 1000 entries would need 4016 bytes of the 64, and 0x40000000 values
  // times 4 would wrap to 0 in 32-bit arithmetic.
  const struct {
    const char *what;
    std::string block;
  } refused[] = {
      {"shorter than the header", good.substr(0, 12)},
      {"own size beyond the block", good.substr(0, good.size() - 1)},
      {"own size below the header", with_word(0, 8)},
      {"entry count beyond the size", with_word(12, 1000)},
      {"entry offset beyond the size", with_word(16, static_cast<u32>(good.size()))},
      {"values per entry beyond the size", with_word(8, 0x40000000)},
      {"value offset beyond the size", with_word(entry0 + 4, 0x7FFFFFF0)},
      {"value without its terminator", unterminated},
  };
  for (const auto &c : refused)
    EXPECT_FALSE(log_value_table_parse(c.block.data(), c.block.size(), &table)) << c.what;
}

TEST(ValueTable, RenderingsOfDecodedValues) {
  log_value_table table{1, {{9, {u"first"}}, {9, {u"second"}}}};
  buffer *out = BufferNew(64);
  // The zero value, flags and length words are filled in by the rendering: 9 from the first entry,
  // 1 for the name, then 6 or 7 bytes of text with its NUL.
  disklog_record_view view{{5, 0, 3, 0, 0, 0, 0}, 0, "ndl4.dat", nullptr};
  disklog_expand_values(out, &view, &table);
  const std::string bytes(BufferData(out), BufferLength(out));
  // Two entries, each with the first entry's value word, the name and the
  // texts of its values.
  const std::string header1 = put32(5) + put32(0) + put32(3) + put32(9) + put32(1) +
                              put32(6) + put32(0);
  const std::string header2 = put32(5) + put32(0) + put32(3) + put32(9) + put32(1) +
                              put32(7) + put32(0);
  EXPECT_EQ(bytes, header1 + std::string("ndl4.dat\0first\0", 15) + header2 +
                       std::string("ndl4.dat\0second\0", 16));
  BufferClear(out);

  // One entry with three values: the scan-log form repeats the word before each value, where the
  // expanded form would give one header for all three.
  log_value_table three{3, {{0x41, {u"a", u"b", u"c"}}}};
  disklog_format_values(out, &three);
  EXPECT_EQ(std::string(BufferData(out), BufferLength(out)),
            put32(0x41) + std::string("a\0", 2) + put32(0x41) + std::string("b\0", 2) +
                put32(0x41) + std::string("c\0", 2));
  BufferClear(out);

  // The 99 and 4 are there to be cleared: a bare header must claim no data. Without a name the
  // flags word stays 0.
  disklog_record_view bare{{5, 0, 3, 0, 0, 99, 4}, 0, nullptr, nullptr};
  disklog_expand_values(out, &bare, nullptr);
  EXPECT_EQ(std::string(BufferData(out), BufferLength(out)),
            put32(5) + put32(0) + put32(3) + put32(0) + put32(0) + put32(0) + put32(0));
  BufferFree(out);
}

// Our scanner's threat record: {size, code, 5} and five UTF-16 texts.
std::string threat_record(u32 code, const std::vector<std::u16string> &texts) {
  std::string body;
  for (const auto &t : texts) body += utf16(t);
  // The size word counts its own 12-byte header as well as the texts. The 5 is fixed, so texts
  // must hold five strings.
  return put32(12 + static_cast<u32>(body.size())) + put32(code) + put32(5) + body;
}

// The engine is loaded once for the suite. Each test installs it globally, because
// engine_log_get_text and disklog_format_record take it from disklog_engine(); TearDown clears it
// before the suite destroys the instance, so the global does not outlive it.
class EngineRecords : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    instance_ = disklog_test::load_product_engine(DISKLOGS_TEST_MODMAPDIR,
                                                  DISKLOGS_TEST_PRODUCT_MODULES);
  }
  static void TearDownTestSuite() {
    if (instance_) engine_instance_destroy(instance_);
    instance_ = nullptr;
  }
  void SetUp() override {
    if (!instance_) GTEST_SKIP() << "the build wrote no signed loader image";
    disklog_engine_set(instance_);
  }
  void TearDown() override { disklog_engine_set(nullptr); }

  static _t_zorvs_scanner_ *instance_;
};
_t_zorvs_scanner_ *EngineRecords::instance_ = nullptr;

// ASCII only: ScanLogRenderingOfAThreat narrows each unit to one char to build its expected bytes.
const std::vector<std::u16string> kTexts = {u"/srv/file", u"1042 (20261201)", u"Test.File.Standard",
                                            u"detected", u"standard antivirus test file"};

TEST_F(EngineRecords, DecodeGivesEntriesByVariant) {
  const std::string body = threat_record(0x41A00001, kTexts);
  log_value_table *one = engine_log_decode(instance_, 1, DISKLOG_KIND_THREAT, 1, body.data(),
                                           static_cast<u32>(body.size()));
  ASSERT_NE(one, nullptr);
  ASSERT_EQ(one->entries.size(), 1u);
  EXPECT_EQ(one->entries[0].value_word, 0x41A00001u);
  EXPECT_EQ(one->entries[0].values, kTexts);
  delete one;
  // Variant 3: one value per entry, the detection data's version second.
  log_value_table *each = engine_log_decode(instance_, 3, DISKLOG_KIND_THREAT, 3, body.data(),
                                            static_cast<u32>(body.size()));
  ASSERT_NE(each, nullptr);
  ASSERT_EQ(each->entries.size(), 5u);
  EXPECT_EQ(each->entries[1].values, std::vector<std::u16string>{kTexts[1]});
  delete each;
  // Not one of ours: no table.
  EXPECT_EQ(engine_log_decode(instance_, 1, DISKLOG_KIND_THREAT, 1, "junk", 4), nullptr);
  // Without an engine: none either.
  EXPECT_EQ(engine_log_decode(nullptr, 1, DISKLOG_KIND_THREAT, 1, body.data(),
                              static_cast<u32>(body.size())),
            nullptr);
}

TEST_F(EngineRecords, ALargeTableIsFetchedWithTheSizeTheEngineAsks) {
  std::vector<std::u16string> texts = kTexts;
  // 3000 units are over 6000 bytes, past the 1024 offered first, so the table arrives only if the
  // retry uses the size the engine reports.
  texts[0] = std::u16string(3000, u'x');
  const std::string body = threat_record(1, texts);
  log_value_table *table = engine_log_decode(instance_, 1, DISKLOG_KIND_THREAT, 1, body.data(),
                                             static_cast<u32>(body.size()));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->entries[0].values[0].size(), 3000u);
  delete table;
}

TEST_F(EngineRecords, LogTextsComeFromTheScannerOrTheTranslator) {
  const struct {
    u32 log_id;
    const char *starts;
  } cases[] = {{1, "Name=0,"}, {3, "Time=0,"}, {2, "Time=0,Level=1"}, {9, "Time=0,Device=1"}};
  for (const auto &c : cases) {
    u32 size = 0;
    char *text = engine_log_get_text(c.log_id, 1, &size);
    ASSERT_NE(text, nullptr) << c.log_id;
    EXPECT_EQ(std::string(text).rfind(c.starts, 0), 0u) << text;
    EXPECT_GT(size, strlen(text));
    free(text);
  }
  EXPECT_EQ(engine_log_get_text(6, 1, nullptr), nullptr);
}

TEST_F(EngineRecords, ScanLogRenderingOfAThreat) {
  const std::string body = threat_record(0x80E00004, kTexts);
  buffer *out = BufferNew(64);
  disklog_format_record(out, DISKLOG_KIND_THREAT, 0, 0, body.data(), static_cast<u32>(body.size()));
  std::string expected;
  // disklog_format_record decodes with variant 3, so the five texts come as five one-value
  // entries, each preceded by the threat code.
  for (const auto &t : kTexts) {
    expected += put32(0x80E00004);
    expected += std::string(t.begin(), t.end()) + std::string(1, '\0');
  }
  EXPECT_EQ(std::string(BufferData(out), BufferLength(out)), expected);
  BufferClear(out);
  // Both leave the buffer empty, by different paths: a scan start returns at once, while 0x10002
  // also writes the not-decoded warning.
  disklog_format_record(out, DISKLOG_KIND_SCAN_START, 0, 0, "x", 1);
  disklog_format_record(out, 0x10002, 0, 0, "x", 1);
  EXPECT_EQ(BufferLength(out), 0u);
  BufferFree(out);
}

TEST_F(EngineRecords, ThreatLogImageKeepsTheRawBodyUnderTheFileMarker) {
  disklog_test::TempDir dir;
  char *path = nullptr;
  heap_str_printf(&path, "%s/threatlog.dat", dir.path().c_str());
  DisklogVeltra log(&path, DISKLOG_KIND_THREAT, 1, DisklogOpen::kScanLog);
  heap_str_free(&path);
  const std::string body = threat_record(5, kTexts);
  log.Append(body.data(), static_cast<u32>(body.size()));
  log.Append(body.data(), static_cast<u32>(body.size()));
  // No record number is passed in. The expected 2 is the number after the two appended records,
  // the later of which reads back as 1 below.
  buffer *image = log.BuildRecord(DISKLOG_KIND_THREAT, body.data(),
                                  static_cast<u32>(body.size()), 0x1122334455667788ull, 0x1002, 9);
  ASSERT_NE(image, nullptr);
  // The 36 header bytes precede the body, and the first word is the file magic, not the record
  // magic that disklog_test::record writes.
  const std::string golden = put32(DISKLOG_FILE_MAGIC) +
                             put32(36 + static_cast<u32>(body.size())) + put32(36) +
                             put32(DISKLOG_KIND_THREAT) + put32(2) + put64(0x1122334455667788ull) +
                             put32(0x1002) + put32(9) + body;
  EXPECT_EQ(std::string(BufferData(image), BufferLength(image)), golden);
  BufferFree(image);

  // Its entries are the decoded texts under the record number.
  buffer *entries = log.ReadLast(1);
  ASSERT_NE(entries, nullptr);
  const std::string bytes(BufferData(entries), BufferLength(entries));
  // Bytes 8 and 12 of the entry header are the record number and the value; the value is the
  // threat code 5 from inside the body.
  EXPECT_EQ(disklog_test::le32(bytes, 8), 1u);
  EXPECT_EQ(disklog_test::le32(bytes, 12), 5u);
  // The explicit length 28 keeps the embedded NULs, 19 bytes and 9; without it the string would
  // stop at the first one.
  EXPECT_NE(bytes.find(std::string("Test.File.Standard\0detected\0", 28)), std::string::npos);
  BufferFree(entries);
}

}  // namespace
