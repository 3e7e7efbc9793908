// The support-form answers: the size round, every offset inside the answer
// and the texts the host reads.
#include "modules/scanner/support_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// n counts 32-bit words, not bytes: 0 to 3 are the header, and the entries start at 4.
uint32_t word(const std::vector<unsigned char> &out, size_t n) {
  uint32_t w;
  memcpy(&w, out.data() + n * 4, 4);
  return w;
}

// The text at offset, or "<bad>" when it does not end inside the answer.
std::u16string text(const std::vector<unsigned char> &out, uint32_t at, uint32_t total) {
  std::u16string s;
  // p + 1 < total keeps both bytes of a unit inside the answer, so a bad offset ends in "<bad>"
  // instead of an overread.
  for (uint32_t p = at; p + 1 < total; p += 2) {
    char16_t c;
    memcpy(&c, out.data() + p, 2);
    if (c == 0) return s;
    s.push_back(c);
  }
  return u"<bad>";
}

TEST(SupportLists, SizeRoundThenTheWholeList) {
  const struct {
    uint32_t selector;
    uint32_t entry_words;
  } lists[] = {{SCANNER_SUPPORT_CASE_TYPES, 3}, {SCANNER_SUPPORT_COUNTRIES, 1}};
  for (const auto &list : lists) {
    SCOPED_TRACE(list.selector);
    // Room for the header alone forces the size round; the 0xEE fill shows up any word left
    // unwritten.
    std::vector<unsigned char> out(16, 0xEE);
    ASSERT_EQ(scanner_support_answer(list.selector, out.data(), out.size()), 0u);
    EXPECT_EQ(word(out, 1), 7009u);
    const uint32_t needed = word(out, 3);
    // Word 3 leaves out the header, hence the 16 added back.
    out.assign(16 + needed, 0xEE);
    ASSERT_EQ(scanner_support_answer(list.selector, out.data(), out.size()), 0u);
    EXPECT_EQ(word(out, 1), 0u);
    const uint32_t count = word(out, 2);
    ASSERT_GT(count, 0u);
    // The entry table must fit before its offsets are read below.
    ASSERT_LE(16 + count * list.entry_words * 4, out.size());
    int ovr = 0;
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t t = 0; t < list.entry_words; ++t) {
        // Entry 1's title in the case types, for instance, is word 4 + 1 * 3 + 1 = 8.
        const std::u16string s = text(out, word(out, 4 + i * list.entry_words + t), 16 + needed);
        EXPECT_NE(s, u"<bad>");
        if (t == 0 && s == u"OVR") ++ovr;
      }
    }
    EXPECT_EQ(ovr, list.selector == SCANNER_SUPPORT_CASE_TYPES ? 1 : 0);
  }
}

TEST(SupportLists, EmptyServerAndRefusals) {
  std::vector<unsigned char> out(268, 0xEE);
  ASSERT_EQ(scanner_support_answer(SCANNER_SUPPORT_SERVER, out.data(), out.size()), 0u);
  EXPECT_EQ(text(out, word(out, 2), 268), u"");
  // 100 bytes hold a header but not the 268 of this answer.
  EXPECT_EQ(scanner_support_answer(SCANNER_SUPPORT_SERVER, out.data(), 100), 7010u);
  EXPECT_EQ(scanner_support_answer(SCANNER_SUPPORT_COUNTRIES, out.data(), 8), 7010u);
  EXPECT_EQ(scanner_support_answer(SCANNER_SUPPORT_COUNTRIES, nullptr, 64), 7010u);
  // The buffer is large enough here, so only the selector can cause the refusal.
  EXPECT_EQ(scanner_support_answer(3, out.data(), out.size()), 7000u);
}

}  // namespace
