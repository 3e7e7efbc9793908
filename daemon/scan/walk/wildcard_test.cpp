// The wildcard family as one table: stars and question marks, explicit
// lengths, case folding of bytes and wide characters, pattern lists with
// empty pieces, and names and patterns at the list's 4 096-byte copy limit.
#include "daemon/scan/walk/wildcard.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

enum class Member { kMatch, kMatchN, kNoCaseN, kNoCaseW, kList };

struct Case {
  Member member;
  std::string name;
  i32 length;  // the N and W forms
  std::string pattern;
  bool expected;
};

// Decodes by the current LC_CTYPE, which Table sets to UTF-8 first. A character takes at least one
// byte, so size() + 1 wide characters always hold the text and its terminator; the final resize
// drops the unused tail, or everything when decoding failed.
std::wstring wide(const std::string &utf8) {
  std::wstring out(utf8.size() + 1, L'\0');
  const size_t count = mbstowcs(out.data(), utf8.c_str(), out.size());
  if (count == static_cast<size_t>(-1)) ADD_FAILURE() << "not UTF-8: " << utf8;
  out.resize(count == static_cast<size_t>(-1) ? 0 : count);
  return out;
}

bool run(const Case &c) {
  switch (c.member) {
    case Member::kMatch:
      return WildcardMatch(c.name.c_str(), c.pattern.c_str());
    case Member::kMatchN:
      return WildcardMatchN(c.name.c_str(), c.length, c.pattern.c_str());
    case Member::kNoCaseN:
      return WildcardMatchNoCaseN(c.name.c_str(), c.length, c.pattern.c_str());
    case Member::kNoCaseW:
      // Both temporary wide strings live until the call has returned, so the pointers stay valid
      // during the match.
      return WildcardMatchNoCaseW(wide(c.name).c_str(), c.length, wide(c.pattern).c_str());
    case Member::kList:
      return WildcardMatchList(c.name.c_str(), c.pattern.c_str(), '|');
  }
  return false;
}

const std::string kLimitName = std::string(4095, 'a') + "b";  // exactly 4 096 bytes
// One byte longer than kLimitName: 4 097 bytes, of which the list form keeps the 4 096 "a"s. "*b"
// therefore fails there but matches through WildcardMatch, which makes no copy.
const std::string kOverName = std::string(4096, 'a') + "b";   // the "b" is cut off
const std::string kLongPattern = std::string(4096, 'a') + "b";

TEST(Wildcard, Table) {
  // Wide case folding beyond ASCII needs a UTF-8 character type.
  const std::string saved = setlocale(LC_CTYPE, nullptr);
  // Stops the test before any case runs when the locale is not available, since the wide cases
  // could not be decoded.
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  using M = Member;
  // Each row is one call: member, name, length, pattern, expected answer. "mississippi" with
  // "m*iss*ppi" needs the second star: "iss" matches at index 1, then that star moves from index 4
  // to 8, where "ppi" fits. In the wide rows a length of 3 covers "Ünï", three characters but five
  // bytes. In the last row the overlong middle piece is cut only in its copy, so the search goes
  // on at the real separator and still finds "x".
  const Case cases[] = {
      {M::kMatch, "report.txt", -1, "*.txt", true},
      {M::kMatch, "report.txt", -1, "", false},
      {M::kMatch, "", -1, "*", false},
      {M::kMatch, "ab", -1, "a?c", false},
      {M::kMatch, "abc", -1, "a*c", true},
      {M::kMatch, "aXbXc", -1, "a*c", true},
      {M::kMatch, "abc", -1, "abc", true},
      {M::kMatch, "abc", -1, "ab", false},
      {M::kMatch, "ab", -1, "abc", false},
      {M::kMatch, "abc", -1, "???", true},
      {M::kMatch, "abc", -1, "?", false},
      {M::kMatch, "a", -1, "a**", true},
      {M::kMatch, "aaab", -1, "*aab", true},
      {M::kMatch, "mississippi", -1, "*sip*", true},
      {M::kMatch, "mississippi", -1, "m*iss*ppi", true},
      {M::kMatch, "mississippi", -1, "m*x*i", false},
      {M::kMatch, "abcabd", -1, "*ab?", true},
      {M::kMatch, "REPORT.TXT", -1, "*.txt", false},
      {M::kMatchN, "abc", 0, "**", true},
      {M::kMatchN, "abc", 0, "*a", false},
      {M::kMatchN, "abc", 2, "ab", true},
      {M::kMatchN, "abc", 2, "abc", false},
      {M::kMatchN, "abc", 2, "a?", true},
      {M::kMatchN, "abc", 2, "*c", false},
      {M::kMatchN, "abc", 99, "abc", true},  // the terminator ends it first
      {M::kMatchN, "", 0, "*", false},
      {M::kNoCaseN, "REPORT.TXT", -1, "*.txt", true},
      {M::kNoCaseN, "Report.Txt", 6, "rEPORT", true},
      {M::kNoCaseN, "Report.Txt", 6, "report.*", false},
      {M::kNoCaseN, "ABC", 0, "*", true},
      {M::kNoCaseW, "ΑΒΓ.TXT", -1, "αβγ.*", true},
      {M::kNoCaseW, "Ünïcode", -1, "üNÏ?ODE", true},
      {M::kNoCaseW, "Ünïcode", 3, "ün?", true},
      {M::kNoCaseW, "Ünïcode", 3, "ün?c*", false},
      {M::kNoCaseW, "ΑΒΓ", -1, "αβ", false},
      {M::kList, "core", -1, "*.o|core", true},
      {M::kList, "x.o", -1, "*.o|core", true},
      {M::kList, "core2", -1, "*.o|core", false},
      {M::kList, "x", -1, "|x", true},
      {M::kList, "x", -1, "x|", true},
      {M::kList, "x", -1, "a||b", false},
      {M::kList, "x", -1, "|", false},
      {M::kList, "x", -1, "", false},
      {M::kList, "CORE", -1, "core", false},
      {M::kList, kLimitName, -1, "*b", true},
      {M::kList, kOverName, -1, "*b", false},
      {M::kMatch, kOverName, -1, "*b", true},
      {M::kList, std::string(4096, 'a'), -1, kLongPattern, true},  // the piece is cut too
      {M::kMatch, std::string(4096, 'a'), -1, kLongPattern, false},
      {M::kList, "x", -1, "y|" + kLongPattern + "|x", true},
  };
  for (const Case &c : cases) {
    // The failure text shows at most 40 bytes of name and pattern, as some are over 4 000 long.
    // The member is printed as its number because a scoped enum has no stream output.
    EXPECT_EQ(run(c), c.expected) << static_cast<int>(c.member) << " name "
                                  << c.name.substr(0, 40) << " length " << c.length
                                  << " pattern " << c.pattern.substr(0, 40);
  }
  // Puts back the locale for later tests. The name was copied into a string because a later
  // setlocale call may overwrite the text it returned.
  setlocale(LC_CTYPE, saved.c_str());
}

TEST(Wildcard, NoneArguments) {
  EXPECT_FALSE(WildcardMatch(nullptr, "*"));
  EXPECT_FALSE(WildcardMatch("a", nullptr));
  EXPECT_FALSE(WildcardMatchNoCaseW(nullptr, -1, L"*"));
  EXPECT_FALSE(WildcardMatchList(nullptr, "*", '|'));
  EXPECT_FALSE(WildcardMatchList("a", nullptr, '|'));
  // With '\0' the bar is an ordinary character, so the name has to equal the whole list; split at
  // the bar, neither "a" nor "b" would match "a|b".
  EXPECT_TRUE(WildcardMatchList("a|b", "a|b", '\0'));  // no separator: one piece
}

}  // namespace
