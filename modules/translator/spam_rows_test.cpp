// Antispam log records read into their column texts, malformed bodies
// refused, and the rows table the conversion hands out.
#include "modules/translator/spam_rows.h"

#include <gtest/gtest.h>

#include <cstring>

#include "modules/translator/field_rows.h"
#include "platform/disklog_render.h"

namespace {

using Fields = std::vector<std::string>;

// Builds record bodies in memory, reads them through spam_rows_fields and compares the columns.
// The helpers write at fixed places in a string that must already be long enough, and record
// appends the texts behind its header. Four of the malformed cases damage such a body or cut it
// short. The last test passes the columns on to field_rows_table and reads the counts back from
// the table.
void put16(std::string *r, size_t at, uint16_t v) { memcpy(&(*r)[at], &v, 2); }
void put32(std::string *r, size_t at, uint32_t v) { memcpy(&(*r)[at], &v, 4); }

std::string utf16z(const std::u16string &text) {
  // The added unit is the zero that c_str guarantees, so u"a@b" gives 8 bytes.
  return std::string(reinterpret_cast<const char *>(text.c_str()), 2 * (text.size() + 1));
}

// A record with the given texts (none: absent) in the order senders,
// recipients, subject.
std::string record(uint16_t action, uint16_t score, const std::vector<const char16_t *> &texts) {
  std::string r(60, '\0');
  put16(&r, 8, score);
  put16(&r, 10, action);
  put16(&r, 12, action == 1 ? 0x4000 : 0x8000);
  put16(&r, 14, 2);
  for (size_t i = 0; i < texts.size(); i++) {
    if (!texts[i]) continue;
    // The offset is taken before the text is appended: the first text lands at 60, and after the 8
    // bytes of u"a@b" the next one would land at 68.
    put32(&r, 32 + 4 * i, static_cast<uint32_t>(r.size()));
    r += utf16z(texts[i]);
  }
  put32(&r, 0, static_cast<uint32_t>(r.size()));
  return r;
}

Fields fields_of(const std::string &body, bool *ok) {
  Fields fields;
  *ok = spam_rows_fields(reinterpret_cast<const uint8_t *>(body.data()), body.size(), &fields);
  return fields;
}

TEST(SpamRows, ColumnsOfRecords) {
  const struct {
    const char *name;
    std::string body;
    Fields fields;
  } cases[] = {
      {"spam with every text",
       record(1, 95, {u"a@x.example", u"b@y.example, c@y.example", u"Win \u00e9t\u00e9"}),
       {"a@x.example", "b@y.example, c@y.example", "Win \xc3\xa9t\xc3\xa9", "spam, score 95"}},
      {"accepted, recipients only", record(4, 3, {nullptr, u"b@y.example", nullptr}),
       {"", "b@y.example", "", "no spam, score 3"}},
      {"an empty scan text's zero header", std::string(60, '\0'), {"", "", "", "not rated"}},
  };
  for (const auto &c : cases) {
    bool ok = false;
    EXPECT_EQ(fields_of(c.body, &ok), c.fields) << c.name;
    EXPECT_TRUE(ok) << c.name;
  }
}

TEST(SpamRows, MalformedBodiesAreRefused) {
  std::string inside_header = record(1, 1, {u"a@b"});
  // 12 is not zero, so it does not mean an absent text, and it lies below the 60 bytes of the
  // header.
  put32(&inside_header, 32, 12);
  std::string past_end = record(1, 1, {u"a@b"});
  // The body is 68 bytes long, so offset 68 is the first one outside it.
  put32(&past_end, 36, static_cast<uint32_t>(past_end.size()));
  std::string unterminated = record(1, 1, {nullptr, nullptr, u"subject"});
  unterminated.resize(unterminated.size() - 2);
  std::string odd_tail = record(1, 1, {u"a@b"});
  // With 67 bytes left, the zero unit at 66 would need to end at 68.
  odd_tail.resize(odd_tail.size() - 1);
  const struct {
    const char *name;
    std::string body;
  } cases[] = {
      {"shorter than the header", std::string(59, '\0')},
      {"offset inside the header", inside_header},
      {"offset at the end", past_end},
      {"text without its zero unit", unterminated},
      {"zero unit cut in half", odd_tail},
  };
  for (const auto &c : cases) {
    // Starts as true so that the false checked below must come from the call.
    bool ok = true;
    EXPECT_EQ(fields_of(c.body, &ok), Fields{}) << c.name;
    EXPECT_FALSE(ok) << c.name;
  }
  // The old entry shows that the list is emptied even when there is no body.
  Fields fields{"stale"};
  EXPECT_FALSE(spam_rows_fields(nullptr, 60, &fields));
  EXPECT_TRUE(fields.empty());
}

TEST(SpamRows, TheRowsTableHasOneRowOfFourColumns) {
  bool ok = false;
  // Only the senders are given; the absent texts still count as empty columns.
  const std::string table = field_rows_table(fields_of(record(1, 7, {u"a@b"}), &ok));
  ASSERT_TRUE(ok);
  uint32_t columns, rows;
  memcpy(&columns, table.data() + DISKLOG_TABLE_COLUMNS, 4);
  memcpy(&rows, table.data() + DISKLOG_TABLE_ROWS, 4);
  EXPECT_EQ(columns, 4u);
  EXPECT_EQ(rows, 1u);
}

}  // namespace
