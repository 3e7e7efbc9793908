// The values a scan-start document decodes to.
#include "modules/scanner/log_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The five values of the table's only entry.
std::vector<std::u16string> scan_start_values(const std::string &document) {
  std::vector<char> table(4096);
  EXPECT_EQ(scanner_log_decode(0x10004, 1, document.data(), document.size(), table.data(),
                               table.size()),
            0u);
  auto word = [&table](size_t at) {
    uint32_t value;
    memcpy(&value, table.data() + at, 4);
    return value;
  };
  const uint32_t entry = word(16);
  std::vector<std::u16string> values;
  for (uint32_t v = 0; v < word(8); v++)
    values.emplace_back(
        reinterpret_cast<const char16_t *>(table.data() + entry + word(entry + 4 + 4 * v)));
  return values;
}

// Values keep every character the summary writer put as a reference;
// what is no reference stays as it is.
TEST(ScanStartValues, ReadTheirCharacterReferences) {
  const struct {
    const char *value;
    std::u16string read;
  } cases[] = {
      {"/srv /home", u"/srv /home"},
      {"a&amp;b &lt;caf&#xE9;&gt; &quot;&apos;", u"a&b <caf\u00e9> \"'"},
      {"&#x1F600;&#10;", u"\U0001F600\n"},
      {"&#xD800;&#x110000;", u"\uFFFD\uFFFD"},
      {"&unknown; &#xZZ; & alone", u"&unknown; &#xZZ; & alone"},
  };
  for (const auto &c : cases) {
    const std::string document =
        std::string("<SCAN><NODE NAME=\"PATHS\" TYPE=\"STRING\" VALUE=\"") + c.value +
        "\" /><NODE NAME=\"TOTAL\" TYPE=\"STRING\" VALUE=\"0000000002\" /></SCAN>";
    const std::vector<std::u16string> values = scan_start_values(document);
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values[0], c.read) << c.value;
    EXPECT_EQ(values[1], u"0000000002");
  }
}

}  // namespace
