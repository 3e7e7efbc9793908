// URLs normalised in place: escapes, UTF-8 forms, case and path clean-up.
#include "daemon/protect/web/url_normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string normalized(const std::string &url, size_t *length = nullptr) {
  std::vector<char> text(url.begin(), url.end());
  text.push_back('\0');
  const size_t n = url_normalize(text.data());
  if (length) *length = n;
  return std::string(text.data());
}

TEST(UrlNormalize, Cases) {
  const struct {
    const char *url;
    const char *expected;
  } cases[] = {
      // Paths.
      {"http://h/a/b/../c", "http://h/a/c"},
      {"http://h/a/./b/", "http://h/a/b"},
      {"http://h/a/../../b", "http://h/../b"},
      {"http://h/a/..", "http://h"},
      {"http://h/..", "http://h/.."},
      {"http://h/a/b/..", "http://h/a"},
      {"http://h/a/../b/../c/d/../../e", "http://h/e"},
      {"http://h/a\\b\\\\c", "http://h/a/b/c"},
      {"http://h//a///b//", "http://h/a/b"},
      {"http://h/././a/./././b/.", "http://h/a/b"},
      {"http://h/", "http://h"},
      {"http://h/?q=1", "http://h/?q=1"},
      {"http://h/#frag", "http://h/#frag"},
      {"http://h/a/?q", "http://h/a?q"},
      {"http://h/a/..?q", "http://h?q"},
      {"http://h/a/b?x=/../y#f/./g", "http://h/a/b?x=/../y#f/./g"},
      {"http://h/a#f?x", "http://h/a#f?x"},
      // Case: scheme and host only.
      {"HTTP://WWW.Example.COM/Path/File", "http://www.example.com/Path/File"},
      {"WWW.Example.COM:80/A", "www.example.com:80/A"},
      {"Host?Q", "host?q"},
      // Percent escapes, repeated until none is left.
      {"http://h/%41%42", "http://h/AB"},
      {"http://h/%2541", "http://h/A"},
      {"http://h/%252541", "http://h/A"},
      {"http://h/%u00e9", "http://h/\xC3\xA9"},
      {"http://h/%U0041%2e%2E/x", "http://h/A../x"},
      {"http://h/%u0025%u0034%u0031", "http://h/A"},
      {"http://h/%zz%4", "http://h/%zz%4"},
      {"http://h/%%34%31", "http://h/A"},
      {"http://h/%u004%31", "http://h/A"},
      {"http://h/%2F%2e%2e%2Fx", "http://h/../x"},
      {"%48TTP://%48OST/", "http://host"},
      // A decoding that is not UTF-8 is undone; the rest still applies.
      {"HTTP://H/%FF/./a", "http://h/%FF/a"},
      // Escapes of a NUL stay, so the text keeps its end.
      {"http://h/a%00b", "http://h/a%00b"},
      // Overlong UTF-8 in its shortest form; an overlong NUL stays.
      {"http://h/\xC0\xAF..\xC0\xAF" "a", "http://h/../a"},
      {"http://h/\xE0\x80\xAF" "x/", "http://h/x"},
      {"http://h/\xC0\x80", "http://h/\xC0\x80"},
      {"http://h/\xC3\xA9/", "http://h/\xC3\xA9"},
  };
  for (const auto &c : cases) {
    size_t length = 0;
    EXPECT_EQ(normalized(c.url, &length), c.expected) << c.url;
    EXPECT_EQ(length, strlen(c.expected)) << c.url;
  }
}

// An escape of an escape of ... as deep as the URL is long still ends in
// the one character.
TEST(UrlNormalize, EscapesNestedAnyDepth) {
  std::string nested = "%";
  for (int depth = 0; depth < 20000; depth++) nested += "25";
  nested += "41";
  EXPECT_EQ(normalized("http://h/" + nested + "/b"), "http://h/A/b");
}

TEST(UrlNormalize, NoTextOrAnEmptyOne) {
  EXPECT_EQ(url_normalize(nullptr), 0u);
  char empty[] = "";
  EXPECT_EQ(url_normalize(empty), 0u);
}

}  // namespace
