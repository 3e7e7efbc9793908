// URL parsing and percent-decoding tables.
#include <gtest/gtest.h>

#include "daemon/cloud/urlcat/url_parts.h"

namespace {

// Checks url_parts and percent_decode against tables of inputs and expected results, and
// to_lower_copy with one text. The URL rows pin the edge cases of the parser: missing schemes,
// repeated separators, trailing dots, odd ports and empty hosts. Each expectation streams the
// input text, so a failure names the row it came from.
TEST(UrlParts, ParseTable) {
  struct Case {
    std::string text, scheme, userinfo, host;
    u32 port;
    std::string path, query;
  } cases[] = {
      {"HTTP://Sub.Dom.TLD.:8080//a%20b/c?x=1", "http", "", "sub.dom.tld", 8080, "/a b/c", "?x=1"},
      {"dom.tld", "http", "", "dom.tld", 80, "/", ""},
      {"sub.dom.tld/dir/page", "http", "", "sub.dom.tld", 80, "/dir/page", ""},
      {"ftp://files.tld/x", "ftp", "", "files.tld", 21, "/x", ""},
      {"https://s.tld", "https", "", "s.tld", 443, "/", ""},
      {"gopher://h/x", "gopher", "", "h", 0, "/x", ""},
      {"mailto:usr@dom.tld", "http", "mailto:usr", "dom.tld", 80, "/", ""},
      {"a/b://c", "http", "", "a", 80, "/b://c", ""},
      {"host\\dir\\file", "http", "", "host", 80, "\\dir\\file", ""},
      {"host///x", "http", "", "host", 80, "/x", ""},
      {"host/a//b", "http", "", "host", 80, "/a//b", ""},
      {"h.tld.", "http", "", "h.tld", 80, "/", ""},
      {"h.tld...", "http", "", "h.tld", 80, "/", ""},
      {"host/p#frag?q", "http", "", "host", 80, "/p#frag", "?q"},
      {"host/p#frag", "http", "", "host", 80, "/p", "#frag"},
      {"host:80x/p", "http", "", "host", 80, "/p", ""},
      {"host:x/p", "http", "", "host", 80, "/p", ""},
      {"host:99999999999/p", "http", "", "host", 4294967295u, "/p", ""},
      {"%41B.tld/%41", "http", "", "Ab.tld", 80, "/A", ""},
      {"[::1]:8/p", "http", "", "[", 80, "/p", ""},
      {"", "http", "", "", 80, "/", ""},
      {"...", "http", "", "", 80, "/", ""},
  };
  // Each row gets a fresh object because parse leaves userinfo and query untouched when the text
  // has none; a reused object would carry them over from an earlier row.
  for (const auto &c : cases) {
    const url_parts u(c.text);
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_EQ(u.userinfo, c.userinfo) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.path, c.path) << c.text;
    EXPECT_EQ(u.query, c.query) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
  }
}

// In "%%41" the first "%" fails on the pair "%4" and is kept, then "%41" becomes "A". "%+4x"
// decodes to byte 4 because strtol accepts a sign. The "%00a" row gives its length, as a plain C
// string would end at the zero byte.
TEST(UrlParts, PercentDecodeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%4", "%4"},   {"ab", "ab"},       {"a%zz", "a%zz"},   {"a%41", "aA"},
      {"x%41y", "xAy"}, {"ab%4", "ab%4"}, {"%20%2", " %2"},   {"% 41", "\x04" "1"},
      {"%+4x", "\x04x"}, {"%%41", "%A"},  {"%00a", std::string("\0a", 2)},
      {"%ff", "\xff"},
  };
  for (const auto &c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  EXPECT_EQ(to_lower_copy("AbC"), "abc");
}

}  // namespace
