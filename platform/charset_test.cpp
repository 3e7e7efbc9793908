#include "platform/charset.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using U16 = std::vector<u16>;

// Runs every test in the C.UTF-8 locale whatever the machine's own, and puts
// the previous locale back afterwards.
class Charset : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = setlocale(LC_ALL, nullptr);
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  }
  void TearDown() override { setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

constexpr u16 kGuard16 = 0xAAAA;
constexpr wchar_t kGuardW = 0x5A5A;
constexpr char kGuard8 = '#';

U16 units(const u16 *s) {
  U16 v;
  while (*s) v.push_back(*s++);
  return v;
}

U16 ascii_units(const std::string &text) { return U16(text.begin(), text.end()); }

U16 with_nul(U16 v) {
  v.push_back(0);
  return v;
}

// Checks the destination holds expected and its terminator, and that nothing
// past the capacity was touched.
template <typename Unit>
void expect_bounded(const std::vector<Unit> &buf, size_t count, const std::vector<Unit> &expected,
                    Unit guard) {
  ASSERT_LT(expected.size(), count);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(buf[i], expected[i]) << "unit " << i;
  EXPECT_EQ(buf[expected.size()], 0) << "terminator";
  for (size_t i = count; i < buf.size(); ++i) EXPECT_EQ(buf[i], guard) << "past capacity";
}

TEST_F(Charset, StrToUtf16) {
  struct Case {
    const char *in;
    size_t count;
    U16 out;
  } cases[] = {
      {"abc", 3, {'a', 'b'}},
      {"abc", 4, {'a', 'b', 'c'}},
      {"abc", 1, {}},
      {"", 4, {}},
      {"\xC3\xA9t\xC3\xA9", 8, {0xE9, 't', 0xE9}},
      {"\xF0\x9F\x98\x80!", 8, {0xD83D, 0xDE00, '!'}},
      {"a\xF0\x9F\x98\x80", 3, {'a'}},                 // a pair is never split
      {"a\xFF" "b", 8, {'a', 'b'}},                    // invalid byte skipped
      {"a\xC0\xAF" "b", 8, {'a', 'b'}},                // overlong form skipped
      {"a\xED\xA0\x80" "b", 8, {'a', 'b'}},            // encoded surrogate skipped
      {"ab\xE2\x82", 8, {'a', 'b'}},                   // truncated at the end
      // Longer than the eight-unit blocks ASCII is copied in: whole blocks
      // and a tail, cut inside a block, and other text inside a block, in
      // the tail and past the cut.
      {"/tmp/tree/d07/f01234.bin", 32, ascii_units("/tmp/tree/d07/f01234.bin")},
      {"/tmp/tree/d07/f01234.bin", 12, ascii_units("/tmp/tree/d")},
      {"/tmp/tr\xC3\xA9" "e/d07", 32, {'/', 't', 'm', 'p', '/', 't', 'r', 0xE9, 'e', '/', 'd', '0', '7'}},
      {"/tmp/tree/d07/\xC3\xA9", 32, {'/', 't', 'm', 'p', '/', 't', 'r', 'e', 'e', '/', 'd', '0',
                                     '7', '/', 0xE9}},
      {"/tmp/tree/d07/\xC3\xA9", 9, ascii_units("/tmp/tre")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<u16> buf(c.count + 4, kGuard16);
    EXPECT_EQ(StrToUtf16(c.in, buf.data(), c.count), c.out.size());
    expect_bounded(buf, c.count, c.out, kGuard16);
  }
  u16 untouched = kGuard16;
  StrToUtf16("abc", &untouched, 0);
  EXPECT_EQ(untouched, kGuard16);
}

TEST_F(Charset, Utf16ToStr) {
  struct Case {
    U16 in;
    size_t size;
    std::string out;
  } cases[] = {
      {{'a', 'b', 'c'}, 4, "abc"},
      {{'a', 'b', 'c'}, 3, "ab"},
      {{0xE9}, 3, "\xC3\xA9"},
      {{'a', 0xE9}, 3, "a"},  // a two-byte character does not fit in one byte
      {{0xD83D, 0xDE00}, 5, "\xF0\x9F\x98\x80"},
      {{0xD800, 'a', 'b'}, 8, "ab"},          // lone high surrogate
      {{'a', 0xDC00, 'b'}, 8, "ab"},          // lone low surrogate
      {{0xDE00, 0xD83D, 'x'}, 8, "x"},        // pair in the wrong order
      {{'a', 0xD800}, 8, "a"},                // high surrogate cut off at the end
      // Past one eight-unit block: ASCII whole and cut, and units above
      // ASCII inside a block (low byte and high byte) and in the tail.
      {ascii_units("/tmp/tree/d07/f01234.bin"), 32, "/tmp/tree/d07/f01234.bin"},
      {ascii_units("/tmp/tree/d07/f01234.bin"), 12, "/tmp/tree/d"},
      {{'/', 't', 'm', 'p', '/', 't', 'r', 0xE9, 'e', '/'}, 32, "/tmp/tr\xC3\xA9" "e/"},
      {{'/', 't', 0x100, 'm', 'p', '/', 't', 'r', 'e', 'e'}, 32, "/t\xC4\x80" "mp/tree"},
      {{'/', 't', 'm', 'p', '/', 't', 'r', 'e', 'e', 0xE9}, 32, "/tmp/tree\xC3\xA9"},
  };
  for (const Case &c : cases) {
    std::vector<char> buf(c.size + 4, kGuard8);
    U16 in = with_nul(c.in);
    Utf16ToStr(in.data(), buf.data(), c.size);
    expect_bounded(buf, c.size, std::vector<char>(c.out.begin(), c.out.end()), kGuard8);
  }
  char untouched = kGuard8;
  Utf16ToStr(with_nul({'a'}).data(), &untouched, 0);
  EXPECT_EQ(untouched, kGuard8);
}

TEST_F(Charset, WcsToUtf16) {
  struct Case {
    std::wstring in;
    size_t count;
    U16 out;
  } cases[] = {
      {L"ab\U0001F600", 5, {'a', 'b', 0xD83D, 0xDE00}},
      {L"ab\U0001F600", 4, {'a', 'b'}},
      {L"\u00E9\U0010FFFF", 4, {0xE9, 0xDBFF, 0xDFFF}},
      {std::wstring{L'a', wchar_t(0x110000), L'b'}, 8, {'a', 'b'}},  // beyond Unicode
      {std::wstring{L'a', wchar_t(0xD800), L'b'}, 8, {'a', 'b'}},    // surrogate value
  };
  for (const Case &c : cases) {
    std::vector<u16> buf(c.count + 4, kGuard16);
    WcsToUtf16(c.in.c_str(), buf.data(), c.count);
    expect_bounded(buf, c.count, c.out, kGuard16);
  }
}

TEST_F(Charset, Utf16ToWcs) {
  struct Case {
    U16 in;
    size_t count;
    std::wstring out;
  } cases[] = {
      {{'a', 0xD83D, 0xDE00, 'b'}, 8, L"a\U0001F600b"},
      {{'a', 0xD83D, 0xDE00, 'b'}, 3, L"a\U0001F600"},
      {{'a', 0xD83D, 0xDE00}, 2, L"a"},
      {{0xDC00, 'a', 0xD800, 'b'}, 8, L"ab"},
      {{'a', 0xDBFF}, 8, L"a"},
  };
  for (const Case &c : cases) {
    std::vector<wchar_t> buf(c.count + 4, kGuardW);
    U16 in = with_nul(c.in);
    Utf16ToWcs(in.data(), buf.data(), c.count);
    expect_bounded(buf, c.count, std::vector<wchar_t>(c.out.begin(), c.out.end()), kGuardW);
  }
}

TEST_F(Charset, RoundTripThroughAllForms) {
  const char *text = "plain \xC3\xA9t\xC3\xA9 \xD0\x96 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF";
  u16 utf16[64];
  wchar_t wide[64];
  u16 again[64];
  char narrow[128];
  StrToUtf16(text, utf16, 64);
  Utf16ToWcs(utf16, wide, 64);
  EXPECT_EQ(std::wstring(wide), L"plain \u00E9t\u00E9 \u0416 \u20AC \U0001F600 \U0010FFFF");
  WcsToUtf16(wide, again, 64);
  EXPECT_EQ(units(again), units(utf16));
  Utf16ToStr(again, narrow, sizeof narrow);
  EXPECT_STREQ(narrow, text);
}

TEST_F(Charset, StrConvertWritesNoTerminatorAndSkipsByUnit) {
  char out[16];
  memset(out, kGuard8, sizeof out);
  const char cp437[] = "\x82t\x82";
  char *end = static_cast<char *>(StrConvert("CP437", "UTF-8", cp437, 3, out, sizeof out, 1));
  EXPECT_EQ(std::string(out, end), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(*end, kGuard8);

  // With skip 4 one invalid wchar_t is passed over as a whole.
  const wchar_t wide[] = {L'a', wchar_t(0xD800), L'b'};
  end = static_cast<char *>(StrConvert("WCHAR_T", "UTF-8", wide, sizeof wide, out, sizeof out, 4));
  EXPECT_EQ(std::string(out, end), "ab");

  // Empty names stand for the locale's code set.
  end = static_cast<char *>(StrConvert("", "", "\xC3\xA9", 2, out, sizeof out, 1));
  EXPECT_EQ(std::string(out, end), "\xC3\xA9");
}

// Conversions reuse their thread's descriptors: a changed locale still
// picks its own code set, more pairs than a thread keeps open still convert,
// and threads converting at once do not disturb each other.
TEST_F(Charset, StrConvertFollowsTheLocaleAndWorksOnManyPairsAndThreads) {
  const U16 e_acute = {0xE9, 0};
  char narrow[8];
  Utf16ToStr(e_acute.data(), narrow, sizeof narrow);
  EXPECT_EQ(std::string(narrow), "\xC3\xA9");
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  Utf16ToStr(e_acute.data(), narrow, sizeof narrow);
  EXPECT_EQ(std::string(narrow), "?");
  // ASCII alone, in and out of the plain locale.
  u16 wide[8];
  StrToUtf16("/a b", wide, 8);
  EXPECT_EQ(units(wide), (U16{'/', 'a', ' ', 'b'}));
  Utf16ToStr(wide, narrow, 4);
  EXPECT_EQ(std::string(narrow), "/a ");
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  Utf16ToStr(e_acute.data(), narrow, sizeof narrow);
  EXPECT_EQ(std::string(narrow), "\xC3\xA9");

  const std::vector<const char *> targets = {"UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE",
                                              "UCS-2LE",  "UCS-2BE",  "LATIN1",   "CP1252",
                                              "CP850",    "ISO-8859-15", "UTF-8", "CP437"};
  auto convert_all = [](const std::vector<const char *> &to_sets) {
    int wrong = 0;
    for (int round = 0; round < 50; ++round) {
      for (const char *to : to_sets) {
        char middle[16], back[16];
        char *end = static_cast<char *>(
            StrConvert("UTF-8", to, "\xC3\xA9t", 3, middle, sizeof middle, 1));
        end = static_cast<char *>(StrConvert(to, "UTF-8", middle, static_cast<size_t>(end - middle),
                                             back, sizeof back, 1));
        wrong += std::string(back, end) != "\xC3\xA9t";
      }
    }
    return wrong;
  };
  // More pairs than a thread keeps: descriptors are closed and opened again.
  EXPECT_EQ(convert_all(targets), 0);
  // Threads each on a few pairs, as scan workers convert names.
  const std::vector<const char *> few(targets.begin(), targets.begin() + 4);
  std::vector<int> wrong(4, -1);
  std::vector<std::thread> threads;
  for (int &w : wrong) threads.emplace_back([&] { w = convert_all(few); });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST_F(Charset, Utf8ToWcs) {
  struct Case {
    const char *in;
    size_t count;  // 0: measure without a buffer
    size_t result;
    std::wstring out;
  } cases[] = {
      {"ab\xC3\xA9", 0, 4, L""},
      {"ab\xC3\xA9", 4, 4, L"ab\u00E9"},
      {"ab\xC3\xA9", 3, 0, L"ab"},                  // does not fit
      {"\xF0\x9F\x98\x80", 2, 2, L"\U0001F600"},
      {"", 1, 1, L""},
      {"a\xC3", 8, 0, L"a"},                        // truncated sequence
      {"a\xC0\xAF" "b", 8, 0, L"a"},                // overlong form
      {"a\xED\xA0\x80", 8, 0, L"a"},                // encoded surrogate
      {"a\xA9" "b", 8, 0, L"a"},                    // stray continuation byte
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    if (c.count == 0) {
      EXPECT_EQ(Utf8ToWcs(c.in, nullptr, 0), c.result);
      wchar_t unused = kGuardW;
      EXPECT_EQ(Utf8ToWcs(c.in, &unused, 0), c.result);
      EXPECT_EQ(unused, kGuardW);
      continue;
    }
    std::vector<wchar_t> buf(c.count + 4, kGuardW);
    EXPECT_EQ(Utf8ToWcs(c.in, buf.data(), c.count), c.result);
    expect_bounded(buf, c.count, std::vector<wchar_t>(c.out.begin(), c.out.end()), kGuardW);
  }
  wchar_t buf[4];
  EXPECT_EQ(Utf8ToWcs(nullptr, buf, 4), 0u);
}

constexpr size_t kFail = static_cast<size_t>(-1);

TEST_F(Charset, StrToWcs) {
  struct Case {
    const char *in;
    size_t count;  // 0: measure without a buffer
    size_t result;
    std::wstring out;
  } cases[] = {
      {"ab\xC3\xA9", 0, 3, L""},
      {"ab\xC3\xA9", 8, 3, L"ab\u00E9"},
      {"ab\xC3\xA9", 3, 3, L"ab"},  // full buffer: last character becomes the terminator
      {"a\xFF" "b", 8, kFail, L""},
      {"a\xC3", 8, kFail, L""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    if (c.count == 0) {
      EXPECT_EQ(StrToWcs(c.in, nullptr, 0), c.result);
      continue;
    }
    std::vector<wchar_t> buf(c.count + 4, kGuardW);
    EXPECT_EQ(StrToWcs(c.in, buf.data(), c.count), c.result);
    expect_bounded(buf, c.count, std::vector<wchar_t>(c.out.begin(), c.out.end()), kGuardW);
  }
}

TEST_F(Charset, WcsToStr) {
  const std::wstring invalid{L'a', wchar_t(0xD800)};  // a surrogate has no UTF-8 form
  struct Case {
    std::wstring in;
    size_t size;  // 0: measure without a buffer
    size_t result;
    std::string out;
  } cases[] = {
      {L"abc\u00E9", 0, 5, ""},
      {L"abc\u00E9", 8, 5, "abc\xC3\xA9"},
      {L"abc\u00E9", 4, 3, "abc"},  // the two-byte fourth character is cut
      {L"abcd", 4, 4, "abc"},       // filled to the last byte
      {L"ab", 4, 2, "ab"},
      {invalid, 8, kFail, ""},
  };
  for (const Case &c : cases) {
    if (c.size == 0) {
      EXPECT_EQ(WcsToStr(c.in.c_str(), nullptr, 0), c.result);
      continue;
    }
    std::vector<char> buf(c.size + 4, kGuard8);
    EXPECT_EQ(WcsToStr(c.in.c_str(), buf.data(), c.size), c.result);
    expect_bounded(buf, c.size, std::vector<char>(c.out.begin(), c.out.end()), kGuard8);
  }
  EXPECT_EQ(WcsToStrLen(L"abc\u00E9"), 5u);
  EXPECT_EQ(WcsToStrLen(invalid.c_str()), 0u);
}

TEST_F(Charset, MbsLenCountsAndAbortsOnInvalidInput) {
  EXPECT_EQ(MbsLen("ab\xC3\xA9"), 3u);
  EXPECT_EQ(MbsLen(""), 0u);
  EXPECT_DEATH(MbsLen("a\xFF"), "");
}

}  // namespace
