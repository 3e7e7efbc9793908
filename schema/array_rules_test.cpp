// Variable arrays with their bounds, fixed arrays, and their releases, over
// the test-only types and the registered text lists.
#include <gtest/gtest.h>

#include <string>

#include "schema/generated/structs.h"
#include "schema/generated/types.h"
#include "schema/registry.h"
#include "schema/test_support.h"
#include "schema/testgen/structs.h"
#include "schema/testgen/types.h"

namespace {

using schema_test::dump;
using schema_test::heap_text;
using schema_test::JsonPtr;
using schema_test::packed;
using schema_test::parse;

struct ArrayType {
  const char *name;
  SettingsSetFn write;
  SettingsGetFn read;
  SettingsFreeFn release;
  int min_count;
  int max_count;  // -1: none
  const char *element;  // JSON of one element
};

const ArrayType kUpper{"upper 3", TestUpperArrayToJson, TestUpperArrayFromJson, TestUpperArrayRelease, 0, 3, "7"};
const ArrayType kRange{"range 1..2", TestRangeArrayToJson, TestRangeArrayFromJson, TestRangeArrayRelease, 1, 2,
                       "{\"name\":\"n\"}"};
const ArrayType kLower{"lower 1", TestLowerArrayToJson, TestLowerArrayFromJson, TestLowerArrayRelease, 1, -1, "\"t\""};
const ArrayType kOptional{"optional", TestSecretArrayToJson, TestSecretArrayFromJson, TestSecretArrayRelease, 0, 1,
                          "\"k\""};
const ArrayType kList{"StringList", StringListToJson, StringListFromJson, StringListRelease, 0, -1, "\"s\""};

// The pointer and count of any variable array.
struct Descriptor {
  void *items;
  i32 count;
} __attribute__((packed));

std::string repeat(const char *element, int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::string(element);
  return text + "]";
}

// Every count from 0 to one past the maximum (or 5), both directions: what
// is read is written back unchanged, what is out of bounds fails both ways.
TEST(ArrayRules, BoundsInBothDirections) {
  for (const ArrayType *type : {&kUpper, &kRange, &kLower, &kOptional, &kList}) {
    const int last = type->max_count < 0 ? 5 : type->max_count + 1;
    for (int n = 0; n <= last; ++n) {
      const bool fits = n >= type->min_count && (type->max_count < 0 || n <= type->max_count);
      const std::string text = repeat(type->element, n);
      JsonPtr in = parse(text.c_str());
      json_t *slot = in.get();
      Descriptor d{};
      EXPECT_EQ(type->read(&slot, &d, 0), fits ? 0 : -1) << type->name << " " << text;
      if (fits) {
        EXPECT_EQ(packed(d.count), n);
        json_t *out = nullptr;
        EXPECT_EQ(type->write(&out, &d, 0), 0) << type->name << " " << n;
        JsonPtr owned(out);
        EXPECT_EQ(dump(out), dump(in.get())) << type->name;
      } else {
        EXPECT_EQ(packed(d.count), 0) << "untouched " << type->name << " " << n;
        EXPECT_EQ(packed(d.items), nullptr);
      }
      void *ctx = nullptr;
      EXPECT_EQ(type->release(&ctx, &d, 0), 0) << type->name << " " << n;
    }
  }
}

TEST(ArrayRules, WriterRefusesCountsOutsideTheBounds) {
  char *texts[] = {heap_text("a"), heap_text("b")};
  const struct {
    const ArrayType *type;
    i32 count;
    const char *json;  // what the slot holds
    int result;
  } cases[] = {
      {&kOptional, 2, "[]", -1},
      {&kOptional, -3, "[]", 0},
      {&kList, -1, "[]", 0},
      {&kLower, 0, "[]", -1},
      {&kLower, -1, "[]", -1},
      {&kOptional, 1, "[\"a\"]", 0},
  };
  for (const auto &c : cases) {
    Descriptor d{texts, c.count};
    json_t *out = nullptr;
    EXPECT_EQ(c.type->write(&out, &d, 0), c.result) << c.type->name << " " << c.count;
    JsonPtr owned(out);
    EXPECT_EQ(dump(out), c.json) << c.type->name << " " << c.count;
  }
  for (char *t : texts) std::free(t);
}

TEST(ArrayRules, WriterEdgeCases) {
  // A null structure is the empty array.
  json_t *out = nullptr;
  EXPECT_EQ(StringListToJson(&out, nullptr, 0), 0);
  JsonPtr empty(out);
  EXPECT_EQ(dump(out), "[]");

  // Items missing behind a positive count.
  Descriptor d{nullptr, 2};
  EXPECT_EQ(StringListToJson(&out, &d, 0), -1);
  JsonPtr refused(out);
  EXPECT_EQ(dump(out), "[]");

  // An element that fails ends the array after the elements before it.
  char *texts[] = {heap_text("a"), heap_text("\xff"), heap_text("c")};
  Descriptor bad{texts, 3};
  EXPECT_EQ(StringArrayToJson(&out, &bad, 0), -1);
  JsonPtr partial(out);
  EXPECT_EQ(dump(out), "[\"a\"]");
  for (char *t : texts) std::free(t);
}

TEST(ArrayRules, ReaderRefusesWhatIsNotAnArray) {
  for (const char *text : {"{}", "\"a\"", "5", "null"}) {
    JsonPtr in = parse(text);
    json_t *slot = in.get();
    Descriptor d{nullptr, 0};
    EXPECT_EQ(StringListFromJson(&slot, &d, 0), -1) << text;
    EXPECT_EQ(packed(d.count), 0);
  }
  JsonPtr in = parse("[]");
  json_t *slot = in.get();
  json_t *none = nullptr;
  Descriptor d{nullptr, 0};
  EXPECT_EQ(StringListFromJson(&slot, nullptr, 0), -1);
  EXPECT_EQ(StringListFromJson(&none, &d, 0), -1);
}

TEST(ArrayRules, FixedArrays) {
  const struct {
    const char *json;
    int result;
    u32 expected[3];
  } cases[] = {
      {"[4,5,6,7]", 0, {4, 5, 6}},
      {"[4,5]", -1, {4, 5, 9}},  // fails after filling two
      {"{}", 0, {9, 9, 9}},      // not an array: left as it was
      {"5", 0, {9, 9, 9}},
      {"null", 0, {9, 9, 9}},
      {"[4,\"x\",6]", -1, {4, 9, 9}},
  };
  for (const auto &c : cases) {
    JsonPtr in = parse(c.json);
    json_t *slot = in.get();
    TestFixedArray fixed = {9, 9, 9};
    EXPECT_EQ(TestFixedArrayFromJson(&slot, fixed, 0), c.result) << c.json;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fixed[i], c.expected[i]) << c.json << " " << i;
  }
  TestFixedArray fixed = {0, 4294967295u, 1};
  json_t *out = nullptr;
  EXPECT_EQ(TestFixedArrayToJson(&out, fixed, 0), 0);
  JsonPtr written(out);
  EXPECT_EQ(dump(out), "[0,4294967295,1]");
  EXPECT_EQ(TestFixedArrayToJson(&out, nullptr, 0), -1);
  JsonPtr none(out);
  EXPECT_EQ(dump(out), "[]");
  void *ctx = nullptr;
  EXPECT_EQ(TestFixedArrayRelease(&ctx, fixed, 0), 0);
  EXPECT_EQ(TestFixedArrayRelease(&ctx, nullptr, 0), -1);
}

TEST(ArrayRules, Release) {
  void *ctx = nullptr;
  // An empty array's block is freed; no block is fine too.
  Descriptor d{std::malloc(4), 0};
  EXPECT_EQ(StringListRelease(&ctx, &d, 0), 0);
  EXPECT_EQ(packed(d.items), nullptr);
  EXPECT_EQ(StringListRelease(&ctx, &d, 0), 0);
  d = {std::malloc(4), -2};
  EXPECT_EQ(StringListRelease(&ctx, &d, 0), 0);
  EXPECT_EQ(packed(d.count), 0);

  // A count without items, and a count above the maximum: nothing is freed.
  d = {nullptr, 1};
  EXPECT_EQ(StringListRelease(&ctx, &d, 0), -1);
  EXPECT_EQ(packed(d.count), 1);
  auto **keys = static_cast<char **>(std::calloc(2, sizeof(char *)));
  d = {keys, 2};
  EXPECT_EQ(TestSecretArrayRelease(&ctx, &d, 0), -1);
  EXPECT_EQ(packed(d.items), keys);
  d.count = 1;
  EXPECT_EQ(TestSecretArrayFreeEntry(&ctx, &d, 0), 0);

  // An empty array below its minimum, as a failed read leaves it.
  d = {nullptr, 0};
  EXPECT_EQ(TestLowerArrayRelease(&ctx, &d, 0), 0);

  // Elements that own memory are given back before their block.
  auto *ones = static_cast<TestOneRec *>(std::calloc(2, sizeof(TestOneRec)));
  ones[0].name = heap_text("x");
  ones[1].name = heap_text("y");
  d = {ones, 2};
  EXPECT_EQ(TestRangeArrayRelease(&ctx, &d, 0), 0);
  EXPECT_EQ(TestRangeArrayRelease(&ctx, nullptr, 0), -1);
  EXPECT_EQ(TestRangeArrayFreeEntry(nullptr, &d, 0), -1);
}

}  // namespace
