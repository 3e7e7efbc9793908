/*
 * Compares the JSON writer's output byte for byte with expected text, using nodes made by hand.
 * For single values, Expect() builds the wrapper object and Scalar() strips the final line feed so
 * the two can be compared. Nested documents are spelled out whole, which pins tabs, commas and key
 * order. A node of unknown type must make the writer throw.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "daemon/mgmt/plist/plist_writer.h"

namespace {

PListNode Of(uint32_t type) {
  PListNode node;
  node.type = type;
  return node;
}

// The object of one value at depth 0, without the final line feed.
std::string Scalar(const PListNode &value) {
  std::string json = plist_to_json(value);
  return json.substr(0, json.size() - 1);
}

// The content is pasted in as it is, so a caller adds the quotes when the value is a JSON string.
std::string Expect(const char *type, const char *member, const std::string &content) {
  return std::string("{\n\t\"type\": \"") + type + "\",\n\t\"" + member + "\": " + content + "\n}";
}

TEST(PListJsonWriter, WritesTheDocumentExactly) {
  PListNode value = Of(PLIST_DICT);
  plist_dict_set_integer(value.dict, "a", 1);
  EXPECT_EQ(PListJsonWriter().write(value),
            "{\n\t\"type\": \"dict\",\n\t\"value\": {\n\t\t\"a\": {\n\t\t\t\"type\": \"integer\",\n"
            "\t\t\t\"value\": 1\n\t\t}\n\t}\n}\n");
  EXPECT_EQ(plist_to_json(Of(PLIST_ARRAY)), "{\n\t\"type\": \"array\",\n\t\"value\": [\n\n\t]\n}\n");
}

TEST(PListJsonWriter, WritesScalars) {
  PListNode s = Of(PLIST_STRING);
  PListNode integer = Of(PLIST_INTEGER);
  integer.integer = -3;
  PListNode real = Of(PLIST_REAL);
  real.real = 2.5;
  PListNode nan = Of(PLIST_REAL);
  nan.real = NAN;
  PListNode infinity = Of(PLIST_REAL);
  infinity.real = -INFINITY;
  PListNode flag = Of(PLIST_BOOL);
  PListNode date = Of(PLIST_DATE);
  // Five seconds before the epoch, yet the expected text is the epoch itself, the same as for an
  // unset date.
  date.date = -5;
  PListNode later = Of(PLIST_DATE);
  // This lies beyond the signed 32-bit range and must still come out as the year 2100.
  later.date = 4102444800;
  PListNode raw = Of(PLIST_DATA);
  // The explicit length keeps the leading zero byte, which would otherwise end the string. The
  // bytes 00 FE encode to AP4=, the same text that b64 already holds.
  raw.text = std::string("\0\xfe", 2);
  PListNode b64 = Of(PLIST_DATA_BASE64);
  b64.text = "AP4=";

  // A line feed, a quote, a backslash, 0x7F or a lone 0x85 moves the whole string to value_b64. A
  // lone 0xA9 does not, and is written as the raw byte. NaN and infinity become null, as JSON has
  // no form for them.
  const struct {
    PListNode value;
    const char *text;
    std::string expected;
  } cases[] = {
      {s, "abc", Expect("string", "value", "\"abc\"")},
      {s, "\xc2\xa9 \xa9", Expect("string", "value", "\"\xc2\xa9 \xa9\"")},
      {s, "a\nb", Expect("string", "value_b64", "\"YQpi\"")},
      {s, "\"", Expect("string", "value_b64", "\"Ig==\"")},
      {s, "\\", Expect("string", "value_b64", "\"XA==\"")},
      {s, "\x85", Expect("string", "value_b64", "\"hQ==\"")},
      {s, "\x7f", Expect("string", "value_b64", "\"fw==\"")},
      {integer, nullptr, Expect("integer", "value", "-3")},
      {real, nullptr, Expect("real", "value", "2.500000")},
      {nan, nullptr, Expect("real", "value", "null")},
      {infinity, nullptr, Expect("real", "value", "null")},
      {flag, nullptr, Expect("bool", "value", "false")},
      {date, nullptr, Expect("date", "value", "\"1970-01-01T00:00:00Z\"")},
      {Of(PLIST_DATE), nullptr, Expect("date", "value", "\"1970-01-01T00:00:00Z\"")},
      {later, nullptr, Expect("date", "value", "\"2100-01-01T00:00:00Z\"")},
      {raw, nullptr, Expect("data", "value", "\"AP4=\"")},
      {b64, nullptr, Expect("data", "value", "\"AP4=\"")},
  };
  // Each case is copied, since its text is filled in here; a null text leaves the node as built.
  for (auto c : cases) {
    if (c.text) c.value.text = c.text;
    EXPECT_EQ(Scalar(c.value), c.expected) << c.expected;
  }
}

// Keys go in as b, a, q and must come out sorted. A quote or control character in a key is escaped
// in place, unlike in a string value, and an empty dictionary leaves a blank line between its
// braces.
TEST(PListJsonWriter, NestsInKeyOrderAndEscapesKeys) {
  PListNode value = Of(PLIST_DICT);
  plist_dict_set_bool(value.dict, "b", true);
  PListArray &list = plist_dict_child_array(value.dict, "a");
  plist_array_add_integer(list, 1);
  plist_array_add_new_dict(list);
  plist_dict_set_bool(value.dict, "q\"\x01", false);
  EXPECT_EQ(plist_to_json(value),
            "{\n\t\"type\": \"dict\",\n\t\"value\": {\n"
            "\t\t\"a\": {\n\t\t\t\"type\": \"array\",\n\t\t\t\"value\": [\n"
            "\t\t\t\t{\n\t\t\t\t\t\"type\": \"integer\",\n\t\t\t\t\t\"value\": 1\n\t\t\t\t},\n"
            "\t\t\t\t{\n\t\t\t\t\t\"type\": \"dict\",\n\t\t\t\t\t\"value\": {\n\n\t\t\t\t\t}\n\t\t\t\t}\n"
            "\t\t\t]\n\t\t},\n"
            "\t\t\"b\": {\n\t\t\t\"type\": \"bool\",\n\t\t\t\"value\": true\n\t\t},\n"
            "\t\t\"q\\\"\\u0001\": {\n\t\t\t\"type\": \"bool\",\n\t\t\t\"value\": false\n\t\t}\n"
            "\t}\n}\n");
}

TEST(PListJsonWriter, RefusesUnknownTypes) {
  PListNode value = Of(PLIST_ARRAY);
  // The unknown type sits inside an array, so the throw has to come from an element and pass
  // through the container.
  value.array.push_back(Of(9));
  try {
    plist_to_json(value);
    ADD_FAILURE() << "type 9 written";
  } catch (const char *message) {
    // The exception is a plain C string, and the JSON writer's message also begins with XML.
    EXPECT_STREQ(message, "XML: Unknown node type");
  }
}

}  // namespace
