// Question names, label escapes and shortening, and the text encodings.
#include <gtest/gtest.h>

#include "daemon/cloud/urlcat/category_name.h"

namespace {

// Sixteen characters, the length of a derived token.
const std::string kToken = "abcdefghijklmnop";
// With 16 token and 11 zone characters the labels may take 253 - 5 - 27 = 221 characters. The rows
// of LabelTable stay below that, so they show the escaping without any shortening.
const std::string kZone = "cat.example";

// Cuts off the fixed tail, leaving the part that depends on the URL.
std::string LabelsOf(const std::string &url) {
  const std::string name = category_query_name(kToken, kZone, url);
  const std::string tail = "." + kToken + ".a.a." + kZone;
  EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
  return name.substr(0, name.size() - tail.size());
}

TEST(CategoryName, LabelTable) {
  // Needs two cuts: 60 characters and "_-0" fill a label of 63, twice, and 10 are left.
  const std::string a130(130, 'a');
  // The explicit length in the "h/\0" row keeps the NUL, where a plain C string would end.
  struct Case {
    std::string url, labels;
  } cases[] = {
      {"sub.dom.tld/dir/page.html", "sub.dom.tld_-.dir_-.page.html"},
      {"dom.tld/", "dom.tld"},
      {"dom.tld/a/b/", "dom.tld_-.a_-.b"},
      {"dom.tld:8080/a%b", "dom.tld_--8080_-.a_-25b"},
      {"h/a%20b", "h_-.a_-20b"},
      {"a_-b/c_d", "a_-_-b_-.c_d"},
      {"x..y", "x._-2ey"},
      {"dom.tld.", "dom.tld_-2e"},
      {"a..", "a._-2e"},
      {"a...b", "a._-2e.b"},
      {".x", "x"},
      {"/", ""},
      {"h/p?q=1", "h_-.p"},
      {"h/p#f", "h_-.p"},
      {"H/P", "H_-.P"},
      {std::string("h/\x01", 3), "h_-._- 1"},
      {"h/\xC3\xA9", "h_-._-c3_-a9"},
      {std::string("h/\0", 3), "h_-._- 0"},
      {"h/" + a130, "h_-." + std::string(60, 'a') + "_-0." + std::string(60, 'a') + "_-0." +
                        std::string(10, 'a')},
  };
  for (const auto &c : cases) EXPECT_EQ(LabelsOf(c.url), c.labels) << c.url;
}

TEST(CategoryName, AppendLabelNeverSplitsAnEscapeStart) {
  // A "_-" pair that would straddle the cut moves whole to the next piece.
  std::string label = std::string(59, 'b') + "_-" + std::string(10, 'c');
  std::string name;
  // The label has 71 characters, so the cut would fall at 60, between '_' at index 59 and '-' at
  // index 60; it moves back to 59.
  append_label(name, label);
  EXPECT_TRUE(label.empty());
  EXPECT_EQ(name, std::string(59, 'b') + "_-0._-" + std::string(10, 'c'));
  // After an empty label the limit is 59: a piece of 56 and "_-0".
  std::string after = "x.";
  std::string long_label(70, 'd');
  // "_-2e", 56 characters and "_-0" fill the 63. The next piece follows a '0', not a dot, so it
  // has the full limit again.
  append_label(after, long_label);
  EXPECT_EQ(after, "x._-2e" + std::string(56, 'd') + "_-0." + std::string(14, 'd'));
}

TEST(CategoryName, LongNamesAreShortened) {
  // Path segments go first, one per pass, then host labels.
  std::string url = "h1.h2.h3";
  // The escaped labels come to 358 characters. Cuts at 250, 232 and 214 bring them under 221, and
  // seg0 to seg11 stay.
  for (int i = 0; i < 20; ++i) url += "/seg" + std::to_string(i) + std::string(10, 's');
  const std::string name = category_query_name(kToken, kZone, url);
  const std::string labels = LabelsOf(url);
  EXPECT_EQ(labels.rfind("h1.h2.h3", 0), 0u);
  EXPECT_LE(labels.size() + kToken.size() + kZone.size() + 5, 253u);
  EXPECT_LE(name.size(), 254u);

  std::string host;
  // These are 313 characters; dropping label0 to label12 leaves 219.
  for (int i = 0; i < 40; ++i) host += "label" + std::to_string(i) + ".";
  host += "tld";
  const std::string host_labels = LabelsOf(host);
  EXPECT_LE(host_labels.size() + kToken.size() + kZone.size() + 5, 253u);
  EXPECT_EQ(host_labels.substr(host_labels.size() - 3), "tld") << "leading labels went";

  // Labels without any dot cannot shrink: the name stays too long.
  const std::string zone(250, 'z');
  EXPECT_EQ(category_query_name(kToken, zone, "x"), "x." + kToken + ".a.a." + zone);
}

TEST(CategoryName, Base32MatchesRfc4648) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "my"},
               {"fo", "mzxq"},
               {"foo", "mzxw6"},
               {"foob", "mzxw6yq"},
               {"fooba", "mzxw6ytb"},
               {"foobar", "mzxw6ytboi"}};
  for (const auto &c : cases) {
    // The old content shows that the output is replaced, not appended to.
    std::string out = "old";
    base32_encode(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(CategoryName, HexAndCrcTexts) {
  // The standard check value of this CRC.
  EXPECT_EQ(crc16_text("123456789"), "29b1");
  // No input leaves the start value 0xFFFF.
  EXPECT_EQ(crc16_text(""), "ffff");
  const u8 bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  char out[9];
  hex_encode(bytes, 4, out);
  EXPECT_STREQ(out, "000fa5ff");
  // A length of 0 still writes the NUL, over the text of the call before.
  hex_encode(bytes, 0, out);
  EXPECT_STREQ(out, "");
  hex_encode(nullptr, 4, out);
  hex_encode(bytes, 4, nullptr);
}

}  // namespace
