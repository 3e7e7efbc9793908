/*
 * Feeds single lines and in-memory files to the key=value reader and checks types, status codes,
 * line counts and buffer handling. Most line tests go through one helper that parses a private
 * copy, and a second helper turns the item into a short text so that a table row can state type
 * and value together. The file tests share one buffer and capacity across successive reads, as the
 * reader expects, and free the buffer once at the end. Items handed back belong to the test, which
 * frees them.
 */
#include "platform/kv_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Parsed {
  int status;
  cfg_item *item;
};

// The caller owns the returned item and must free it.
Parsed parse(const std::string &line, int allow_bare = 0, int sections_only = 0) {
  std::string copy = line;
  // Starts as a non-null junk pointer, so a null item afterwards proves that the parser cleared it
  // even when it failed.
  cfg_item *item = reinterpret_cast<cfg_item *>(1);
  int status = cfg_parse_line(&copy[0], copy.size(), &item, allow_bare, sections_only);
  return {status, item};
}

// The variable of a line as "type:text" (type codes of variable.h).
std::string describe(const std::string &line) {
  // An error or an empty result returns early with nothing to free; the text for an item is built
  // before the item is released.
  Parsed p = parse(line);
  if (p.status != CFG_OK) return "status " + std::to_string(p.status);
  if (!p.item) return "nothing";
  std::string out;
  if (p.item->kind == CFG_ITEM_SECTION) {
    out = "section:" + std::string(static_cast<char *>(p.item->data));
  } else {
    auto *var = static_cast<variable *>(p.item->data);
    out = std::string(var->name) + " ";
    switch (var->type) {
      case VARIABLE_LONG:
        out += "long:" + std::to_string(VariableGetLong(var));
        break;
      case VARIABLE_BOOL:
        out += "bool:" + std::to_string(*static_cast<int *>(var->value));
        break;
      case VARIABLE_STRING:
        out += "text:" + std::string(VariableGetString(var));
        break;
      default:
        out += "type " + std::to_string(var->type);
    }
  }
  cfg_item_free(p.item);
  return out;
}

TEST(KvParse, TypedValues) {
  // The suffix rows multiply by powers of 1024: 10k is 10240 and -5k is -5120. In the overflow
  // rows, 9007199254740992 is 2^53, so its k form would be 2^63, one more than a 64-bit long
  // holds. 8388607T still fits, 8388608T does not, and -8388608T is exactly the smallest long.
  struct Case {
    const char *line;
    const char *expected;
  } cases[] = {
      {"size=10k", "size long:10240"},
      {"size = 2 Mi", "size long:2097152"},
      {"size=10 kB", "size text:10 kB"},
      {"size=3Gi", "size long:3221225472"},
      {"size=1T", "size long:1099511627776"},
      {"size=1m", "size text:1m"},
      {"mode=017", "mode long:15"},
      {"mode=08", "mode text:08"},
      {"hex=0x1F", "hex long:31"},
      {"v=-5k", "v long:-5120"},
      {"flag=TRUE", "flag bool:1"},
      {"flag=Yes", "flag bool:1"},
      {"flag=no", "flag bool:0"},
      {"flag=False", "flag bool:0"},
      {"q=\"a b\"", "q text:a b"},
      {"q=\"12\"", "q text:12"},
      {"q=\"\"", "q text:"},
      {"  key  =  spaced value \r\n", "key text:spaced value"},
      {"a=b=c", "a text:b=c"},
      {"[sec tion]", "section:sec tion"},
      {"[ x ]\n", "section: x "},
      // Beyond a long the number is kept as text, never cut.
      {"big=99999999999999999999", "big text:99999999999999999999"},
      {"big=9007199254740992k", "big text:9007199254740992k"},
      {"big=8388607T", "big long:9223370937343148032"},
      {"big=8388608T", "big text:8388608T"},
      {"big=-8388608T", "big long:-9223372036854775808"},
  };
  for (const Case &c : cases) EXPECT_EQ(describe(c.line), c.expected) << c.line;
}

TEST(KvParse, StatusCodes) {
  // The indented # line reports a missing equals sign because comments are recognised only in the
  // first column. The row with a lone quote covers a value whose opening quote is also its last
  // character.
  struct Case {
    const char *line;
    int status;
  } cases[] = {
      {"key=", CFG_EMPTY_PART},    {"=value", CFG_EMPTY_PART},
      {"  =  ", CFG_EMPTY_PART},   {"name", CFG_NO_EQUALS},
      {"q=\"open", CFG_BAD_QUOTE}, {"q=\"", CFG_BAD_QUOTE},
      {"[x", CFG_BAD_SECTION},     {"[]", CFG_BAD_SECTION},
      {"[x]y", CFG_BAD_SECTION},   {"  # not a comment", CFG_NO_EQUALS},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.line);
    EXPECT_EQ(p.status, c.status) << c.line;
    EXPECT_EQ(p.item, nullptr) << c.line;
  }
  // The ;comment=x line would be a valid assignment without its first character, so it shows that
  // the comment test runs first.
  for (const char *line : {"# comment", ";comment=x", "", "   \t\r\n"}) {
    Parsed p = parse(line);
    EXPECT_EQ(p.status, CFG_OK) << line;
    EXPECT_EQ(p.item, nullptr) << line;
  }
}

TEST(KvParse, BareNamesAndSectionsOnly) {
  // The name is trimmed like any key, and the variable exists without a value.
  Parsed bare = parse("  flag ", 1);
  ASSERT_EQ(bare.status, CFG_OK);
  ASSERT_NE(bare.item, nullptr);
  auto *var = static_cast<variable *>(bare.item->data);
  EXPECT_STREQ(var->name, "flag");
  EXPECT_EQ(var->type, VARIABLE_INT);
  EXPECT_FALSE(VariableHasValue(var));
  cfg_item_free(bare.item);

  // The assignment is valid, so the missing item comes from the sections-only flag and not from an
  // error.
  Parsed skipped = parse("a=1", 0, 1);
  EXPECT_EQ(skipped.status, CFG_OK);
  EXPECT_EQ(skipped.item, nullptr);
  EXPECT_EQ(describe("[s]"), "section:s");

  std::string header = "[s]";
  // Junk again, to show that a rejected header leaves the output null.
  variable *out = reinterpret_cast<variable *>(1);
  EXPECT_EQ(cfg_parse_variable_line(&header[0], header.size(), &out), CFG_UNEXPECTED_SECTION);
  EXPECT_EQ(out, nullptr);
  std::string line = "n=4";
  ASSERT_EQ(cfg_parse_variable_line(&line[0], line.size(), &out), CFG_OK);
  EXPECT_EQ(VariableGetLong(out), 4);
  VariableFree(out);
}

TEST(KvRead, LinesGrowTheBufferAndKeepTheirEnding) {
  // The first line is 3001 characters with its newline and needs 3002 bytes with the terminator,
  // so the buffer doubles from 1024 to 2048 and then 4096.
  std::string data = std::string(3000, 'x') + "\nab";
  // Appended as a single character, because a NUL inside a literal would end the text there.
  data += '\0';
  data += "cd";
  FILE *f = fmemopen(&data[0], data.size(), "r");
  ASSERT_NE(f, nullptr);
  char *buf = nullptr;
  size_t cap = 0;
  EXPECT_EQ(cfg_read_line(&buf, &cap, '\n', f), 3001);
  EXPECT_GE(cap, 3002u);
  EXPECT_EQ(strlen(buf), 3001u);
  EXPECT_EQ(buf[3000], '\n');
  EXPECT_EQ(cfg_read_line(&buf, &cap, '\n', f), 3);  // "ab" and the NUL
  EXPECT_STREQ(buf, "ab");
  // The longer text of the earlier reads is still in the buffer; the new terminator cuts it off.
  EXPECT_EQ(cfg_read_line(&buf, &cap, '\n', f), 2);  // the rest without an ending
  EXPECT_STREQ(buf, "cd");
  EXPECT_EQ(cfg_read_line(&buf, &cap, '\n', f), -1);
  free(buf);
  fclose(f);

  // Cleared so that EINVAL can only come from the call below. The arguments are refused before any
  // read, so stdin is not touched.
  errno = 0;
  size_t nonzero = 5;
  char *none = nullptr;
  EXPECT_EQ(cfg_read_line(&none, &nonzero, '\n', stdin), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(KvRead, ItemsSkipCommentsAndCountLines) {
  std::string data = "# head\n\nname=x\n[s]\nbad line\nn=1\n";
  FILE *f = fmemopen(&data[0], data.size(), "r");
  ASSERT_NE(f, nullptr);
  char *buf = nullptr;
  size_t cap = 0;
  int line_no = 0;
  cfg_item *item = nullptr;
  ASSERT_EQ(cfg_read_item(f, &line_no, &item, &buf, &cap), CFG_OK);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(line_no, 3);
  EXPECT_EQ(item->kind, CFG_ITEM_VARIABLE);
  cfg_item_free(item);
  ASSERT_EQ(cfg_read_item(f, &line_no, &item, &buf, &cap), CFG_OK);
  EXPECT_EQ(item->kind, CFG_ITEM_SECTION);
  cfg_item_free(item);
  EXPECT_EQ(cfg_read_item(f, &line_no, &item, &buf, &cap), CFG_NO_EQUALS);
  EXPECT_EQ(line_no, 5);
  EXPECT_STREQ(buf, "bad line\n") << "the malformed line stays readable";
  ASSERT_EQ(cfg_read_item(f, &line_no, &item, &buf, &cap), CFG_OK);
  cfg_item_free(item);
  // The end of the file is CFG_OK with a null item, which tells it apart from a read error.
  EXPECT_EQ(cfg_read_item(f, &line_no, &item, &buf, &cap), CFG_OK);
  EXPECT_EQ(item, nullptr);
  free(buf);
  fclose(f);
}

TEST(KvTrim, NarrowsWithoutCopying) {
  char text[] = " \t a b \n";
  char *p = text;
  size_t len = strlen(text);
  trim_whitespace(&p, &len);
  // A space, a tab and a space are skipped, so the start moves by 3 within the same array.
  EXPECT_EQ(p, text + 3);
  EXPECT_EQ(std::string(p, len), "a b");
  p = text;
  // Only the first two characters are in range, both blank, so trimming must stop at the count
  // although more text follows.
  len = 2;
  trim_whitespace(&p, &len);
  EXPECT_EQ(len, 0u);
}

}  // namespace
