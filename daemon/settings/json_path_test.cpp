// Dotted-path lookup and store, and the checked and defaulting getters.
#include "daemon/settings/json_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks lookups and stores on small parsed documents, comparing the results as compact JSON text.
// JsonDoc owns the parsed tree for the length of a test; values that json_path_get returns are
// borrowed from it and need no release. The getter tests cover accepted kinds, defaults and, in
// child processes, the exit on a broken guarantee.
struct JsonDoc {
  explicit JsonDoc(const char *text) : root(json_loads(text, 0, nullptr)) {
    // A literal that does not parse is a mistake in the test itself, so it stops here instead of
    // passing a null root on.
    if (!root) abort();
  }
  ~JsonDoc() { json_decref(root); }
  std::string Dump() const {
    // Sorted keys make the text independent of insertion order; json_dumps returns a malloc'ed
    // string, hence the copy and the free.
    char *s = json_dumps(root, JSON_COMPACT | JSON_SORT_KEYS);
    std::string out(s);
    free(s);
    return out;
  }
  json_t *root;
};

// JSON_ENCODE_ANY is needed because jansson otherwise encodes only arrays and objects at the top.
// Upper-case "NULL" marks a lookup that found none, while a JSON null found in the tree prints as
// "null".
std::string dump(const json_t *v) {
  if (!v) return "NULL";
  char *s = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY | JSON_SORT_KEYS);
  std::string out(s);
  free(s);
  return out;
}

TEST(JsonPathGet, FollowsKeysAndIndexes) {
  JsonDoc doc(R"({"a": {"b": {"c": 3}}, "list": [10, 20], "s": "text", "n": null})");
  const struct {
    const char *path;
    const char *expected;
  } cases[] = {
      {"", nullptr},  // the root itself
      {"...", nullptr},
      {"a.b.c", "3"},
      {"a..b.c", "3"},
      {".a.b.c.", "3"},
      {"list.1", "20"},
      {"list.0x1", "20"},
      {"list.01", "20"},
      {"list.+1", "20"},
      {"list.x", "NULL"},
      {"list.1x", "NULL"},
      {"list.5", "NULL"},
      {"list.-1", "NULL"},
      {"list.4294967296", "NULL"},  // never its low 32 bits
      {"list.4294967297", "NULL"},
      {"s.x", "NULL"},
      {"a.missing", "NULL"},
      {"n", "null"},
      {"n.x", "NULL"},
  };
  for (const auto &c : cases) {
    json_t *got = json_path_get(doc.root, c.path);
    // A row without expected text wants the very root pointer back, not just an equal value.
    if (c.expected)
      EXPECT_EQ(dump(got), c.expected) << c.path;
    else
      EXPECT_EQ(got, doc.root) << c.path;
  }
  EXPECT_EQ(json_path_get(nullptr, "a"), nullptr);
  // An empty path gives the root itself, so with no root it gives none.
  EXPECT_EQ(json_path_get(nullptr, ""), nullptr);
}

TEST(JsonPathGet, CountsOnlyTheFirst4095Characters) {
  JsonDoc doc(R"({"a": {"b": 1}})");
  std::string path = "a." + std::string(4093, 'b');  // 4095 characters, then more
  // Cut to 4095 characters, the last key is 4093 times 'b'; the document has only the key "b" so
  // far, so nothing is found.
  EXPECT_EQ(json_path_get(doc.root, (path + "ccccc").c_str()), nullptr);
  json_object_set_new(json_object_get(doc.root, "a"), std::string(4093, 'b').c_str(),
                      json_integer(7));
  // The path is 2 + 4093 + 905 = 5000 characters long, and 7 is found only if the 905 trailing
  // ones are dropped.
  EXPECT_EQ(dump(json_path_get(doc.root, (path + std::string(905, 'x')).c_str())), "7");
}

TEST(JsonPathSet, CreatesStepsAndReplaces) {
  JsonDoc doc("{}");
  json_t *one = json_integer(1);
  // Comparing with one after the call is valid because the tree now holds the reference that was
  // handed over.
  EXPECT_EQ(json_path_set(doc.root, "a.b.c", one), one);
  EXPECT_EQ(doc.Dump(), R"({"a":{"b":{"c":1}}})");
  // Replacing the value releases the tree's reference to the old integer, so one must not be used
  // from here on.
  json_path_set(doc.root, "a.b.c", json_integer(2));
  EXPECT_EQ(doc.Dump(), R"({"a":{"b":{"c":2}}})");
  // Steps the store created are objects: a number below them is a key.
  json_path_set(doc.root, "x.0.y", json_true());
  EXPECT_EQ(doc.Dump(), R"({"a":{"b":{"c":2}},"x":{"0":{"y":true}}})");
}

TEST(JsonPathSet, StoresIntoArrays) {
  JsonDoc doc(R"({"list": [1, 2], "deep": [{"k": 0}]})");
  json_t *five = json_integer(5);
  EXPECT_EQ(json_path_set(doc.root, "list.1", five), five);
  // An index step in the middle of a path: 0 selects the array's first object, then k is a key in
  // it.
  json_path_set(doc.root, "deep.0.k", json_integer(9));
  EXPECT_EQ(doc.Dump(), R"({"deep":[{"k":9}],"list":[1,5]})");
}

// Every refused store keeps the tree as it was and releases the value (ASan
// shows a leak otherwise).
TEST(JsonPathSet, RefusedStoresChangeNothingAndLeakNothing) {
  const char *text = R"({"list": [1, 2], "s": "text"})";
  for (const char *path :
       {"list.x", "list.2", "list.-1", "list.4294967297", "s.x", "s.x.y", "list.7.y", "list.x.y"}) {
    // A fresh document for each path, so that a change made by one refused store cannot hide in
    // the next comparison.
    JsonDoc doc(text);
    EXPECT_EQ(json_path_set(doc.root, path, json_integer(5)), nullptr) << path;
    EXPECT_EQ(doc.Dump(), R"({"list":[1,2],"s":"text"})") << path;
  }
  EXPECT_EQ(json_path_set(nullptr, "a", json_integer(5)), nullptr);
  json_t *kept = json_integer(5);
  JsonDoc doc(text);
  EXPECT_EQ(json_path_set(doc.root, "..", kept), kept);  // empty path: still the caller's
  // The store did not take the reference over, so it has to be dropped here.
  json_decref(kept);
}

TEST(JsonGetters, BoolDefaultTakesBooleansAndIntegersOnly) {
  const struct {
    json_t *value;
    bool def;
    bool expected;
  } cases[] = {
      {nullptr, true, true},          {json_string("1"), false, false},
      {json_real(1.0), true, true},   {json_integer(0), true, false},
      {json_integer(2), false, true}, {json_integer(0x100000000LL), false, true},
      {json_true(), false, true},     {json_false(), true, false},
      {json_null(), true, true},
  };
  for (const auto &c : cases) {
    // Starts as the opposite of the expected result, so a getter that returns the right value but
    // leaves out unwritten fails the next check.
    bool out = !c.expected;
    EXPECT_EQ(json_get_bool_default(c.value, &out, c.def), c.expected) << dump(c.value);
    EXPECT_EQ(out, c.expected);
    // Each row owns its value, released only after the failure message had its chance to print it;
    // json_decref ignores the null of the first row.
    json_decref(c.value);
  }
}

TEST(JsonGetters, CheckedGettersReadWhatTheSchemaGuarantees) {
  JsonDoc doc(R"({"sock": "/run/x", "flag": 4294967296, "off": false, "n": -5})");
  const char *text = nullptr;
  EXPECT_STREQ(json_get_string_checked(json_path_get(doc.root, "sock"), &text), "/run/x");
  EXPECT_STREQ(text, "/run/x");
  bool on = false;
  // 4294967296 is 2^32, whose low 32 bits are all zero; it reads as true only when the full 64
  // bits are tested.
  EXPECT_TRUE(json_get_bool_checked(json_path_get(doc.root, "flag"), &on));
  EXPECT_TRUE(on);
  EXPECT_FALSE(json_get_bool_checked(json_path_get(doc.root, "off"), &on));
  EXPECT_EQ(json_path_get_int_checked(doc.root, "n"), -5);
}

// A broken schema guarantee ends the process with status 70, never with a
// made-up value.
TEST(JsonGettersDeathTest, BrokenGuaranteesEndTheProcess) {
  // The threadsafe style runs the test binary anew for each child, so the child does not depend on
  // threads that a plain fork would lose.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  JsonDoc doc(R"({"big": 4294967297, "s": "x", "r": 1.5})");
  const char *text = nullptr;
  bool on = false;
  const auto exits70 = ::testing::ExitedWithCode(70);
  const char *path_event = "0x1510017C";
  // 4294967297 is 2^32 + 1 and would turn into a plausible 1 if it were cut to an int.
  EXPECT_EXIT(json_path_get_int_checked(doc.root, "big"), exits70, path_event);
  EXPECT_EXIT(json_path_get_int_checked(doc.root, "missing"), exits70, path_event);
  EXPECT_EXIT(json_path_get_int_checked(doc.root, "s"), exits70, path_event);
  EXPECT_EXIT(json_get_string_checked(json_path_get(doc.root, "r"), &text), exits70, path_event);
  EXPECT_EXIT(json_get_string_checked(nullptr, &text), exits70, path_event);
  EXPECT_EXIT(json_get_bool_checked(json_path_get(doc.root, "s"), &on), exits70, path_event);
  EXPECT_EXIT(json_get_bool_checked(json_path_get(doc.root, "r"), &on), exits70, path_event);
}

}  // namespace
