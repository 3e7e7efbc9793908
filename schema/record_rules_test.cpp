// Records and typedefs: writing, reading, the refusals of the reader, and
// the release, over the test-only types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/test_support.h"
#include "schema/testgen/structs.h"
#include "schema/testgen/types.h"

namespace {

using schema_test::dump;
using schema_test::heap_text;
using schema_test::JsonPtr;
using schema_test::Owned;
using schema_test::packed;
using schema_test::parse;

// Keys stand in the order the writer emits them and without spaces, because the round-trip tests
// compare the written text with this string byte for byte. A new member of the record needs its
// key here at the same position.
const char kOuter[] =
    "{\"small\":-5,\"wide\":9007199254740993,\"code\":\"c\","
    "\"inner\":{\"flag\":true,\"number\":-7,\"label\":\"seven\",\"tags\":[\"t1\",\"t2\"]},"
    "\"alias\":{\"flag\":false,\"number\":0,\"label\":\"\",\"tags\":[]},"
    "\"upper\":[1,2,3],\"range\":[{\"name\":\"r1\"}],\"lower\":[\"l1\"],\"optional\":[],"
    "\"fixed\":[1,2,3],\"password\":\"pw\",\"keys\":[\"k\"],\"buffer\":\"buf\",\"cap_text\":\"cap\","
    "\"note\":\"n\",\"unsigned\":65535,\"max-size\":4294967295}";

struct Outer : Owned<TestOuterRec> {
  Outer() : Owned(TestOuterRecRelease) {}
};

// The entry takes the address of a pointer to the value, so a local slot stands in for the
// caller's pointer. The value is only borrowed, and callers keep it in their own JsonPtr.
int read(const json_t *json, TestOuterRec *out) {
  json_t *slot = const_cast<json_t *>(json);
  return TestOuterRecGetEntry(&slot, out, 0);
}

// Returns the text and passes the status through `result`, so a test can examine what a failed
// write left behind as well as its return code.
std::string write(const TestOuterRec *value, int *result) {
  json_t *out = nullptr;
  *result = TestOuterRecSetEntry(&out, value, 0);
  // Takes ownership whatever the result was, since a failed write can still leave a partly built
  // object. The text is made before this owner is destroyed.
  JsonPtr owned(out);
  return dump(out);
}

TEST(RecordRules, ReadsEveryMemberAndWritesItBackInOrder) {
  JsonPtr in = parse(kOuter);
  Outer r;
  ASSERT_EQ(read(in.get(), r.get()), 0);
  EXPECT_EQ(packed(r->small), -5);
  // The number is 2^53 + 1, which a double cannot hold: a detour through floating point would give
  // 9007199254740992.
  EXPECT_EQ(packed(r->wide), 9007199254740993);
  EXPECT_EQ(packed(r->code), 'c');
  EXPECT_EQ(packed(r->inner.flag), 1);
  EXPECT_EQ(packed(r->inner.number), -7);
  EXPECT_STREQ(r->inner.label, "seven");
  // The counts are asserted, not merely expected, because the next line indexes the items and
  // would read past a shorter array.
  ASSERT_EQ(packed(r->inner.tags.count), 2);
  EXPECT_STREQ(r->inner.tags.items[1], "t2");
  ASSERT_EQ(packed(r->upper.count), 3);
  EXPECT_EQ(packed(r->upper.items[2]), 3);
  ASSERT_EQ(packed(r->range.count), 1);
  EXPECT_STREQ(r->range.items[0].name, "r1");
  EXPECT_EQ(packed(r->optional.count), 0);
  // An empty JSON array allocates nothing, so the items pointer stays null beside the zero count.
  EXPECT_EQ(packed(r->optional.items), nullptr);
  EXPECT_EQ(packed(r->fixed[2]), 3u);
  EXPECT_STREQ(r->password, "pw");
  EXPECT_STREQ(r->buffer, "buf");
  EXPECT_STREQ(r->note, "n");
  EXPECT_EQ(packed(r->unsigned_), 65535);
  EXPECT_EQ(packed(r->max_size), 4294967295u);
  int result = -2;
  EXPECT_EQ(write(r.get(), &result), kOuter);
  EXPECT_EQ(result, 0);
}

TEST(RecordRules, KeysTheRecordDoesNotNameAreIgnored) {
  JsonPtr in = parse(kOuter);
  // One extra key goes into the outer object and one into a nested record, so both levels are
  // tested. Writing back exactly kOuter shows that neither was stored. The set call takes over the
  // new value's reference.
  json_object_set_new(in.get(), "surplus", json_string("x"));
  json_object_set_new(json_object_get(in.get(), "inner"), "more", json_array());
  Outer r;
  EXPECT_EQ(read(in.get(), r.get()), 0);
  int result = -2;
  EXPECT_EQ(write(r.get(), &result), kOuter);
}

// Writing a null record succeeds with an empty object, while reading into a null one fails. A
// typedef of a record differs only in the writing: it succeeds without storing anything.
TEST(RecordRules, NullStructures) {
  int result = -2;
  EXPECT_EQ(write(nullptr, &result), "{}");
  EXPECT_EQ(result, 0);
  JsonPtr in = parse(kOuter);
  json_t *slot = in.get();
  EXPECT_EQ(TestOuterRecFromJson(&slot, nullptr, 0), -1);

  // A typedef of a record writes nothing for a null structure.
  json_t *const untouched = json_null();
  // The JSON null is a shared constant without a reference count, so it can serve as a marker that
  // needs no release. An unchanged pointer proves that the output was not assigned.
  json_t *out = untouched;
  EXPECT_EQ(TestInnerAliasToJson(&out, nullptr, 0), 0);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(TestInnerAliasFromJson(&slot, nullptr, 0), -1);
}

TEST(RecordRules, EntriesTestTheirFirstArgument) {
  Outer r;
  json_t *none = nullptr;
  EXPECT_EQ(TestOuterRecSetEntry(nullptr, r.get(), 0), -1);
  EXPECT_EQ(TestOuterRecGetEntry(nullptr, r.get(), 0), -1);
  // Here the slot exists but holds no value, unlike the line before, where the slot itself is
  // missing.
  EXPECT_EQ(TestOuterRecGetEntry(&none, r.get(), 0), -1) << "no value has no keys";
  r->password = heap_text("kept");
  EXPECT_EQ(TestOuterRecFreeEntry(nullptr, r.get(), 0), -1);
  EXPECT_STREQ(r->password, "kept");
  // The free entry tests only that it is given a context address; the pointer stored there may be
  // null.
  void *ctx = nullptr;
  EXPECT_EQ(TestOuterRecFreeEntry(&ctx, r.get(), 0), 0);
  EXPECT_EQ(packed(r->password), nullptr);
}

TEST(RecordRules, ValuesThatAreNotObjectsFailAtTheFirstKey) {
  for (const char *text : {"[]", "\"s\"", "5", "null", "true"}) {
    JsonPtr in = parse(text);
    Outer r;
    EXPECT_EQ(read(in.get(), r.get()), -1) << text;
    // The comparison covers the whole structure, so a value of the wrong kind must be refused
    // before a single member is stored. It also relies on a new Outer starting out as all zero
    // bytes.
    const TestOuterRec zero{};
    EXPECT_EQ(std::memcmp(r.get(), &zero, sizeof zero), 0) << text;
  }
}

// Replaces (or with null deletes) the value at a dotted path of keys.
void mutate(json_t *root, const std::string &path, const char *replacement) {
  json_t *parent = root;
  std::string key = path;
  // Each pass descends one level. For "inner.tags" the parent becomes the "inner" object and the
  // key becomes "tags", which has no dot, so the loop ends.
  for (std::size_t dot; (dot = key.find('.')) != std::string::npos; key = key.substr(dot + 1)) {
    parent = json_object_get(parent, key.substr(0, dot).c_str());
  }
  ASSERT_NE(parent, nullptr) << path;
  if (replacement) {
    // Setting the key takes over the reference, hence the release from the owning pointer.
    json_object_set_new(parent, key.c_str(), parse(replacement).release());
  } else {
    json_object_del(parent, key.c_str());
  }
}

// Every read, good or failed, leaves a structure that "free" gives back
// whole; LeakSanitizer checks that nothing stays behind.
TEST(RecordRules, RefusalsAndBoundsAtTheirEdges) {
  constexpr int kFail = -1;
  // Each row changes one member of kOuter, and neighbouring rows mark both sides of a limit.
  // "range" takes one or two items, so none and three fail; "buffer" takes five characters but not
  // six. "fixed" differs: a value that is no array is accepted, two elements are too few, and a
  // fourth is ignored.
  const struct {
    const char *path;
    const char *replacement;  // null: the key is removed
    int result;
  } cases[] = {
      {"small", nullptr, kFail},
      {"max-size", nullptr, kFail},
      {"inner.tags", nullptr, kFail},
      {"inner", "[]", kFail},
      {"inner", "\"x\"", kFail},
      {"alias", "5", kFail},
      {"alias", "null", kFail},
      {"upper", "{}", kFail},
      {"upper", "\"x\"", kFail},
      {"lower", "null", kFail},
      {"password", "5", kFail},
      {"password", "null", kFail},
      {"note", "[]", kFail},
      {"inner.label", "{}", kFail},
      {"code", "\"ab\"", kFail},
      {"upper", "[]", 0},
      {"upper", "[1,2,3,4]", kFail},
      {"upper", "[1,\"x\"]", kFail},
      {"range", "[]", kFail},
      {"range", "[{\"name\":\"a\"},{\"name\":\"b\"}]", 0},
      {"range", "[{\"name\":\"a\"},{\"name\":\"b\"},{\"name\":\"c\"}]", kFail},
      {"range", "[{\"name\":5}]", kFail},
      {"lower", "[]", kFail},
      {"lower", "[\"a\",\"b\",\"c\"]", 0},
      {"lower", "[\"a\",5]", kFail},
      {"optional", "[{\"flag\":true,\"number\":1,\"label\":\"o\",\"tags\":[\"x\"]}]", 0},
      {"optional", "[{\"flag\":true,\"number\":1,\"label\":\"o\",\"tags\":[]},{}]", kFail},
      {"optional", "[{\"flag\":true,\"number\":1,\"label\":\"o\",\"tags\":[\"x\",7]}]", kFail},
      {"keys", "[]", 0},
      {"keys", "[\"a\",\"b\"]", kFail},
      {"buffer", "\"abcde\"", 0},
      {"buffer", "\"abcdef\"", kFail},
      {"cap_text", "\"abcde\"", 0},
      {"cap_text", "\"abcdef\"", kFail},
      {"inner.label", "\"1234567\"", 0},
      {"inner.label", "\"12345678\"", kFail},
      {"fixed", "{}", 0},
      {"fixed", "[1,2]", kFail},
      {"fixed", "[1,2,3,4]", 0},
  };
  for (const auto &c : cases) {
    // Parsed afresh for every row, so that one change cannot hide or cause the result of the next.
    JsonPtr in = parse(kOuter);
    mutate(in.get(), c.path, c.replacement);
    Outer r;
    EXPECT_EQ(read(in.get(), r.get()), c.result) << c.path << " " << (c.replacement ? c.replacement : "removed");
    void *ctx = nullptr;
    // The free must succeed for refused rows too. An empty "range" is below its minimum, yet
    // releasing it is no error.
    EXPECT_EQ(TestOuterRecFreeEntry(&ctx, r.get(), 0), 0) << c.path;
  }
}

TEST(RecordRules, FailedReadKeepsWhatWasReadBefore) {
  JsonPtr in = parse(kOuter);
  // The count and a zeroed block for three items are stored before the elements are read. The 5
  // then stops the read, leaving "a" followed by two null pointers that the release can pass over.
  mutate(in.get(), "lower", "[\"a\",5,\"c\"]");
  Outer r;
  ASSERT_EQ(read(in.get(), r.get()), -1);
  EXPECT_STREQ(r->inner.tags.items[0], "t1");
  ASSERT_EQ(packed(r->lower.count), 3);
  EXPECT_STREQ(r->lower.items[0], "a");
  EXPECT_EQ(packed(r->lower.items[1]), nullptr);
  EXPECT_EQ(packed(r->lower.items[2]), nullptr);
  EXPECT_EQ(packed(r->password), nullptr) << "members after the failure are untouched";

  // A bound is tested before anything is allocated.
  mutate(in.get(), "lower", "[\"a\"]");
  // "lower" had to be made valid first, because a read stops at its first failing member and would
  // not get as far as "keys". Two keys exceed the maximum of one.
  mutate(in.get(), "keys", "[\"a\",\"b\"]");
  Outer s;
  ASSERT_EQ(read(in.get(), s.get()), -1);
  EXPECT_EQ(packed(s->keys.count), 0);
  EXPECT_EQ(packed(s->keys.items), nullptr);
}

TEST(RecordRules, WriterFailureDeepInsideKeepsTheMembersBefore) {
  JsonPtr in = parse(kOuter);
  Outer r;
  ASSERT_EQ(read(in.get(), r.get()), 0);
  std::memset(r->inner.label, 'x', sizeof r->inner.label);  // no terminator
  int result = 0;
  // The nested record is dropped whole, including its flag and number, which come before the bad
  // label. The outer object keeps just the members before "inner".
  EXPECT_EQ(write(r.get(), &result), "{\"small\":-5,\"wide\":9007199254740993,\"code\":\"c\"}");
  EXPECT_EQ(result, -1);
  // An empty text makes "inner" writable again, so the next write gets as far as "range".
  r->inner.label[0] = '\0';

  // A text that is not UTF-8, after the nested record's other members.
  std::free(r->range.items[0].name);
  r->range.items[0].name = heap_text("\xff");
  const std::string partial = write(r.get(), &result);
  EXPECT_EQ(result, -1);
  // The brace directly after "upper" shows that the failing "range" and everything behind it are
  // absent.
  EXPECT_NE(partial.find("\"upper\":[1,2,3]}"), std::string::npos) << partial;
}

TEST(RecordRules, ReleaseGoesOnPastAFailingMemberAndClearsWhatItFreed) {
  Outer r;
  // Built with the C allocator because the release hands these blocks to free.
  r->inner.tags.items = static_cast<char **>(std::calloc(1, sizeof(char *)));
  r->inner.tags.items[0] = heap_text("t");
  r->inner.tags.count = 1;
  r->upper.count = 2;  // a count without items: refused
  r->password = heap_text("p");
  void *ctx = nullptr;
  EXPECT_EQ(TestOuterRecRelease(&ctx, r.get(), 0), -1);
  EXPECT_EQ(packed(r->inner.tags.items), nullptr);
  EXPECT_EQ(packed(r->inner.tags.count), 0);
  EXPECT_EQ(packed(r->password), nullptr) << "freed although an earlier member failed";
  // A refused array is left as it was, count included. Only after the count is reset can the
  // second release succeed, which also shows that releasing cleared members again does no harm.
  EXPECT_EQ(packed(r->upper.count), 2);
  r->upper.count = 0;
  EXPECT_EQ(TestOuterRecRelease(&ctx, r.get(), 0), 0);
  EXPECT_EQ(TestOuterRecRelease(nullptr, r.get(), 0), 0) << "a record never looks at its context";
  EXPECT_EQ(TestOuterRecRelease(&ctx, nullptr, 0), -1);
}

#ifdef SCHEMA_TEST_ASAN
bool freed_text_survives(const char *block, const char *text) {
  return schema_test::freed_block_survives(block, text, std::strlen(text));
}
#endif

TEST(RecordRules, SecretsAreWipedBeforeTheyAreFreed) {
#ifndef SCHEMA_TEST_ASAN
  GTEST_SKIP() << "freed memory is inspected through AddressSanitizer";
#else
  const char secret[] = "correct horse battery staple, twice over";
  Outer r;
  r->password = heap_text(secret);
  r->note = heap_text(secret);
  r->keys.items = static_cast<char **>(std::calloc(1, sizeof(char *)));
  r->keys.items[0] = heap_text(secret);
  r->keys.count = 1;
  // The addresses are saved now because the release sets the members to null.
  const char *password = r->password;
  const char *note = r->note;
  const char *key = r->keys.items[0];
  void *ctx = nullptr;
  ASSERT_EQ(TestOuterRecRelease(&ctx, r.get(), 0), 0);
  EXPECT_FALSE(freed_text_survives(password, secret));
  EXPECT_FALSE(freed_text_survives(key, secret));
  // The note holds the same text but is no secret, so it must still be readable. It serves as the
  // control: without it, the two checks above could pass merely because freed contents were never
  // visible.
  EXPECT_TRUE(freed_text_survives(note, secret)) << "only secrets are wiped";
#endif
}

}  // namespace
