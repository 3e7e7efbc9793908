/*
 * Builds requests from fixed arguments and compares their JSON with literal text, then runs typed
 * records and hand-written replies through the codecs and readers. Request texts mostly pass
 * through own_params, which frees them and strips the members common to every request, so an
 * expected string shows just what a method adds. The Builder fixture has an empty prefix;
 * prefixing and cutting are tested with a separate builder. Replies go to keep_result, which
 * records what it was given and releases the document, as each reply callback must.
 */
#include "ipc/jsonrpc_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipc/jsonrpc_testing.h"
#include "schema/generated/structs.h"

using jsonrpc_testing::json_is;
using jsonrpc_testing::json_text_is;

namespace {

// Both ids must be known to the settings type registry or the typed tests fail; 12345 is used
// below as an id it does not know.
constexpr u32 kStringList = 1645530171;
constexpr u32 kMacrangesItemRec = 504279065;

class Builder : public testing::Test {
 protected:
  // With an empty prefix the expected paths equal the ones passed in.
  RpcRequestBuilder b{"TROV", "", 65538, 327680};
};

TEST_F(Builder, NewRequestCarriesVersionProductAndTransaction) {
  EXPECT_TRUE(json_is(b.NewRequest(4, "m", 0),
                      R"({"method": "m", "id": 4, "params": {"major": 65538, "minor": 327680,
                          "product": "TROV", "product_name": "TROV", "with_arrays": true}})"));
  // Id 0 still appears in the request, whereas the transaction id shows up here only because it is
  // not 0.
  EXPECT_TRUE(json_is(b.NewRequest(0, "m", 9),
                      R"({"method": "m", "id": 0, "params": {"major": 65538, "minor": 327680,
                          "product": "TROV", "product_name": "TROV", "with_arrays": true,
                          "transaction_id": 9}})"));
}

// "params" of a request text, as text, without the members every request has.
std::string own_params(char *text) {
  // Takes over the text: it is parsed and freed here, so a caller must not use it afterwards.
  json_t *doc = json_loads(text, 0, nullptr);
  free(text);
  json_t *params = json_object_get(doc, "params");
  for (const char *k : {"major", "minor", "product", "product_name", "with_arrays"})
    json_object_del(params, k);
  // Method and id are folded into params so that one string covers the whole request.
  // json_object_set adds references, so the document still owns the originals.
  json_object_set(params, "<method>", json_object_get(doc, "method"));
  json_object_set(params, "<id>", json_object_get(doc, "id"));
  // Sorting makes the result independent of the order of insertion. "<" sorts before the letters,
  // which is why the expected strings start with "<id>" and "<method>".
  char *dumped = json_dumps(params, JSON_SORT_KEYS | JSON_COMPACT);
  std::string out(dumped);
  free(dumped);
  json_decref(doc);
  return out;
}

TEST_F(Builder, PathMethods) {
  const char *const one[] = {"plugins.scache", nullptr};
  // An empty list must still produce "paths":[] rather than drop the member.
  const char *const none[] = {nullptr};
  // The requests are built while the table is initialised, and each text stays allocated until
  // own_params frees it in the loop below.
  struct Case {
    char *text;
    const char *want;
  } cases[] = {
      {b.ValuesGetPaths(3, 0, one),
       R"({"<id>":3,"<method>":"_CE.rpc_api.screen_values_get","paths":["plugins.scache"]})"},
      {b.ValuesGet(3, 7, "a", "b", nullptr),
       R"({"<id>":3,"<method>":"_CE.rpc_api.screen_values_get","paths":["a","b"],"transaction_id":7})"},
      {b.ValuesGetPaths(1, 0, none),
       R"({"<id>":1,"<method>":"_CE.rpc_api.screen_values_get","paths":[]})"},
      {b.DefaultGet(2, "x", nullptr),
       R"({"<id>":2,"<method>":"_CE.rpc_api.screen_default_get","paths":["x"]})"},
      {b.SetToDefault(5, 6, "y", nullptr),
       R"({"<id>":5,"<method>":"_CE.rpc_api.screen_values_set_todefault","paths":["y"],"transaction_id":6})"},
      {b.SetToDefaultPaths(5, 0, one),
       R"({"<id>":5,"<method>":"_CE.rpc_api.screen_values_set_todefault","paths":["plugins.scache"]})"},
      {b.EnumTableGet(8, "e", nullptr),
       R"({"<id>":8,"<method>":"_CE.rpc_api.enum_table_get","paths":["e"]})"},
      {b.TransactionOpen(1), R"({"<id>":1,"<method>":"_CE.rpc_api.transaction_open"})"},
      {b.TransactionCommit(1, 4),
       R"({"<id>":1,"<method>":"_CE.rpc_api.transaction_commit","transaction_id":4})"},
      {b.TransactionClose(1, 4, false),
       R"({"<id>":1,"<method>":"_CE.rpc_api.transaction_close","transaction_id":4,"with_commit":false})"},
      {b.StorageFlush(), R"({"<id>":0,"<method>":"_CE.rpc_api.storage_flush"})"},
      {b.ArrayFilterCreate(1, 0, "a.b", "f", nullptr),
       R"({"<id>":1,"<method>":"_CE.rpc_api.array_filter_create","filter_func_name":"f","path":"a.b"})"},
      {b.ArrayFilterMemberGet(1, 12, 3, 4, nullptr),
       R"({"<id>":1,"<method>":"_CE.rpc_api.array_filter_member_get","array_filter_id":12,"count":4,"from_index":3})"},
      {b.ArrayFilterReinit(1, 12),
       R"({"<id>":1,"<method>":"array_filter_reinit","array_filter_id":12})"},
      {b.ArrayFilterMemberCount(1, 12),
       R"({"<id>":1,"<method>":"array_filter_member_count","array_filter_id":12})"},
      {b.ArrayFilterDestroy(1, 12),
       R"({"<id>":1,"<method>":"array_filter_destroy","array_filter_id":12})"},
  };
  for (const Case &c : cases) {
    // This has to stop the test: with a null text own_params would end up constructing a
    // std::string from a null pointer.
    ASSERT_NE(c.text, nullptr) << c.want;
    EXPECT_EQ(own_params(c.text), c.want);
  }
}

TEST(BuilderPrefix, PathsAreWrittenWithThePrefixAndCut) {
  RpcRequestBuilder b("P", "root.", 1, 2);
  EXPECT_EQ(own_params(b.ValuesGet(0, 0, "a.b", nullptr)),
            R"({"<id>":0,"<method>":"_CE.rpc_api.screen_values_get","paths":["root.a.b"]})");
  // Longer than the builder's 4096 byte path buffer, to force a cut.
  const std::string long_path(5000, 'x');
  const char *const paths[] = {long_path.c_str(), nullptr};
  char *text = b.ValuesGetPaths(0, 0, paths);
  json_t *doc = json_loads(text, 0, nullptr);
  free(text);
  ASSERT_NE(doc, nullptr);
  // The string is borrowed from doc, so its length is checked before the release.
  const char *written = json_string_value(
      json_array_get(json_object_get(json_object_get(doc, "params"), "paths"), 0));
  // "root." and 5000 letters make 5005 characters; 4095 remain, the prefix and 4090 letters, with
  // the last byte of the buffer going to the terminator.
  EXPECT_EQ(strlen(written), 4095u);
  json_decref(doc);
}

// A Va list of 256 or 257 paths.
char *values_get_many(RpcRequestBuilder *b, int n) {
  // ValuesGetVa wants a va_list, which only a variadic function can start, so a local struct
  // provides one.
  struct Va {
    static char *call(RpcRequestBuilder *b, ...) {
      va_list ap;
      va_start(ap, b);
      char *text = b->ValuesGetVa(0, 0, ap);
      va_end(ap);
      return text;
    }
  };
  const char *p = "p";
#define P16 p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p
  // Sixteen groups of 16 make 256 paths. Each other n takes the second call, which adds one more
  // for 257.
  if (n == 256)
    return Va::call(b, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16,
                    P16, nullptr);
  return Va::call(b, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16, P16,
                  p, nullptr);
#undef P16
}

TEST_F(Builder, VaFormsTakeAtMost256Paths) {
  char *text = values_get_many(&b, 256);
  ASSERT_NE(text, nullptr);
  json_t *doc = json_loads(text, 0, nullptr);
  free(text);
  EXPECT_EQ(json_array_size(json_object_get(json_object_get(doc, "params"), "paths")), 256u);
  json_decref(doc);
  // In this style the child process runs the test binary afresh instead of carrying on from a
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The 257th path reaches the abort in VaRequest, which would end the whole run if it were not
  // confined to a child process.
  EXPECT_DEATH(free(values_get_many(&b, 257)), "");
}

TEST_F(Builder, TypedWriteEncodesEachRecordUnderItsPath) {
  // The records point at literals and a local array, so they must not go to rpc_typed_release. The
  // casts are there because the fields are not const.
  MacrangesItemRec mac{const_cast<char *>("00:11")};
  char *items[] = {const_cast<char *>("a"), const_cast<char *>("b")};
  StringList list{items, 2};
  RpcTypedValue v1, v2, skipped, unknown;
  rpc_typed_value_init(&v1, "net.mac", kMacrangesItemRec, &mac);
  rpc_typed_value_init(&v2, "net.names", kStringList, &list);
  rpc_typed_value_init(&skipped, "net.none", kStringList, nullptr);
  rpc_typed_value_init(&unknown, "net.unknown", 12345, &list);
  EXPECT_STREQ(rpc_typed_value_path(&v1), "net.mac");

  // The two descriptors that yield nothing, one without a record and one with an unknown type, sit
  // between the good ones, so net.names appearing proves that they are skipped and do not end the
  // list.
  EXPECT_EQ(
      own_params(b.SetValuesTyped5(2, 0, &v1, &skipped, &unknown, &v2)),
      R"({"<id>":2,"<method>":"_CE.rpc_api.screen_values_set","values":{"net.mac":{"mac_address":"00:11"},"net.names":["a","b"]}})");
  // The list ends at the first none.
  EXPECT_EQ(
      own_params(b.SetValuesTyped5(2, 0, &v1, nullptr, &v2)),
      R"({"<id>":2,"<method>":"_CE.rpc_api.screen_values_set","values":{"net.mac":{"mac_address":"00:11"}}})");
  const RpcTypedValue *const array[] = {&v2, nullptr};
  EXPECT_EQ(
      own_params(b.SetValuesTyped(2, 3, array)),
      R"({"<id>":2,"<method>":"_CE.rpc_api.screen_values_set","transaction_id":3,"values":{"net.names":["a","b"]}})");

  // A member that cannot be set fails the whole request.
  RpcTypedValue no_path;
  // The record itself encodes, so it is the null path that fails, and the valid v1 does not rescue
  // the request.
  rpc_typed_value_init(&no_path, nullptr, kStringList, &list);
  EXPECT_EQ(b.SetValuesTyped5(2, 0, &v1, &no_path), nullptr);
  rpc_typed_value_clear(&v1);
  EXPECT_EQ(v1.path, nullptr);
  EXPECT_EQ(v1.record, nullptr);
}

TEST(RpcTyped, EncodeDecodeCopyRelease) {
  char *items[] = {const_cast<char *>("x"), const_cast<char *>("yz")};
  StringList src{items, 2};
  EXPECT_TRUE(json_is(rpc_typed_encode(kStringList, &src), R"(["x","yz"])"));
  EXPECT_EQ(rpc_typed_encode(12345, &src), nullptr);

  StringList copy{};
  ASSERT_EQ(rpc_typed_copy(kStringList, &src, &copy, 0), 0);
  ASSERT_EQ(copy.count, 2);
  EXPECT_STREQ(copy.items[1], "yz");
  // Different pointers show that the strings were duplicated on the way through JSON, so releasing
  // the copy leaves src intact.
  EXPECT_NE(copy.items[1], items[1]);
  EXPECT_EQ(rpc_typed_release(0, kStringList, &copy), 0);
  EXPECT_EQ(rpc_typed_release(0, kStringList, nullptr), -1);
  EXPECT_EQ(rpc_typed_release(0, 12345, &copy), -1);

  StringList out{};
  // The number in second place makes the decode fail after a valid first element.
  json_t *bad = json_pack("[s,i]", "a", 5);
  EXPECT_EQ(rpc_typed_decode(kStringList, &out, 0, bad), nullptr);
  // A failed decode may leave out partly filled, so it is released and the result ignored. The
  // JSON value stays with the caller, hence the separate json_decref.
  rpc_typed_release(0, kStringList, &out);
  json_decref(bad);
  // The count of 7 does not match the two items on purpose: it is a marker that must survive a
  // decode without a value.
  StringList untouched{items, 7};
  EXPECT_EQ(rpc_typed_decode(kStringList, &untouched, 0, nullptr), &untouched);
  EXPECT_EQ(untouched.count, 7);
  // The type is checked even when there is no value, so an unknown id fails where the call above
  // succeeded.
  EXPECT_EQ(rpc_typed_decode(12345, &untouched, 0, nullptr), nullptr);
}

// Records "id:result", for example 3:{"a":1}. The dump has to come before the release because
// result lies inside doc.
int keep_result(json_t *doc, i64 id, json_t *result, void *user) {
  auto *seen = static_cast<std::string *>(user);
  char *text = json_dumps(result, JSON_ENCODE_ANY | JSON_COMPACT);
  *seen = std::to_string(id) + ":" + text;
  free(text);
  json_decref(doc);
  // A value the reader never returns by itself, so seeing 42 proves that the callback's result was
  // passed through.
  return 42;
}

// An empty seen means the callback did not run. An error string is handed out even beside a
// result, while an error object gives -1 and no text.
TEST(RpcParseReplyWith, IdErrorAndResult) {
  struct Case {
    const char *reply;
    int want;
    const char *seen;
    const char *error;
  } cases[] = {
      {R"({"id": 3, "result": {"a": 1}})", 42, R"(3:{"a":1})", nullptr},
      {R"({"id": 3, "error": null, "result": 5})", 42, "3:5", nullptr},
      {R"({"id": 3, "error": "bad path", "result": 5})", -1, "", "bad path"},
      {R"({"id": 3, "error": {"code": 1}})", -1, "", nullptr},
      {R"({"id": 3})", -1, "", nullptr},
      {R"({"id": "3", "result": 1})", -1, "", nullptr},
      {R"({"result": 1})", -1, "", nullptr},
      {R"([1, 2])", -1, "", nullptr},
      {"not json", -1, "", nullptr},
      {nullptr, -1, "", nullptr},
  };
  for (const Case &c : cases) {
    std::string seen;
    // Reset for each case, since the reader writes the pointer only for a string error.
    char *error = nullptr;
    EXPECT_EQ(rpc_parse_reply_with(c.reply, &error, keep_result, &seen), c.want) << c.reply;
    EXPECT_EQ(seen, c.seen) << c.reply;
    if (c.error) {
      EXPECT_STREQ(error, c.error);
    } else {
      EXPECT_EQ(error, nullptr) << c.reply;
    }
    free(error);
  }
}

TEST(RpcParseIntegerReply, IntegerResultOnly) {
  i64 id = 0;
  EXPECT_EQ(rpc_parse_integer_reply(R"({"id": 9, "result": 77})", &id), 77);
  EXPECT_EQ(id, 9);
  // The string "77" is not converted to a number, and a null id pointer is accepted.
  EXPECT_EQ(rpc_parse_integer_reply(R"({"id": 9, "result": "77"})", nullptr), -1);
  EXPECT_EQ(rpc_parse_integer_reply(R"({"id": 9, "error": "x"})", nullptr), -1);
}

}  // namespace
