/*
 * Checks that tokenising splits text in place and that integer parsing accepts only a fully
 * consumed string. The tokeniser keeps its position in the caller's save pointer: the first call
 * passes the text, later ones pass null, and the tests follow that pointer as well as the tokens.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/str.h"

namespace {

struct TokCase {
  const char *text;
  const char *delims;
  std::vector<std::string> tokens;
};

// Runs of delimiters produce no empty tokens, and an empty delimiter set returns the whole text,
// blanks included.
const TokCase kTok[] = {
    {",a,,b,", ",", {"a", "b"}},
    {"a b\tc", " \t", {"a", "b", "c"}},
    {"abc", ",", {"abc"}},
    {",,,", ",", {}},
    {"", ",", {}},
    {" a, b ", "", {" a, b "}},
};

TEST(StrTok, SplitsAndLeavesSaveAtTerminator) {
  for (const TokCase &c : kTok) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    char *save = nullptr;
    std::vector<std::string> got;
    for (char *t = StrTok(&text[0], c.delims, &save); t; t = StrTok(nullptr, c.delims, &save))
      got.push_back(t);
    EXPECT_EQ(got, c.tokens);
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(*save, '\0');
    // text.size() is unaffected by the zeros written into the string, so this is the original end.
    EXPECT_EQ(save, text.c_str() + text.size());
    EXPECT_EQ(StrTok(nullptr, c.delims, &save), nullptr);  // stays finished
  }
}

TEST(StrTok, MissingArguments) {
  char text[] = "a,b";
  char *save = nullptr;
  EXPECT_EQ(StrTok(text, nullptr, &save), nullptr);
  EXPECT_EQ(StrTok(text, ",", nullptr), nullptr);
  EXPECT_EQ(StrTok(nullptr, ",", &save), nullptr);  // nothing saved yet
}

TEST(StrTok, WideTokensAndSavePointer) {
  wchar_t text[] = L"k=v;x";
  wchar_t *save = nullptr;
  EXPECT_STREQ(WcsTok(text, L"=;", &save), L"k");
  EXPECT_STREQ(save, L"v;x");
  EXPECT_STREQ(WcsTok(nullptr, L"=;", &save), L"v");
  EXPECT_STREQ(WcsTok(nullptr, L"=;", &save), L"x");
  EXPECT_EQ(WcsTok(nullptr, L"=;", &save), nullptr);
}

TEST(StrToInt, WholeStringOnly) {
  struct {
    const char *s;
    int base, result, out;
  } cases[] = {
      {"12x", 10, 1, 12}, {"", 10, 1, 0},        {"-42", 10, 0, -42},  {"ff", 16, 0, 255},
      {"0x10", 0, 0, 16}, {"4294967297", 10, 0, 1}, {" 7", 10, 0, 7},
  };
  for (auto &c : cases) {
    // A value that no case expects, so a missing store is noticed.
    int out = 99;
    EXPECT_EQ(StrToInt(c.s, &out, c.base), c.result) << c.s;
    EXPECT_EQ(out, c.out) << c.s;
  }
}

}  // namespace
