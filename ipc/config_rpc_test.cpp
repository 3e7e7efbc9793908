// The RPC objects over canned configuration-engine replies: the daemon's
// object hands its texts to the engine entry defined here.
#include "ipc/config_rpc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipc/ipc_testing.h"
#include "ipc/jsonrpc_testing.h"
#include "schema/generated/structs.h"

using ipc_testing::EventCapture;
using jsonrpc_testing::json_is;
using jsonrpc_testing::json_text_is;

namespace {

constexpr u32 kStringList = 1645530171;

// The canned engine: every request is recorded, the reply or the code is
// the test's.
struct Engine {
  // Filled on every call, also when code makes the call fail, so a test can tell a failed request
  // from one that was never sent.
  std::vector<std::string> requests;
  std::string reply;
  // Nonzero makes the entry return it without setting a reply.
  int code = 0;
} engine;

// The classes passed to the callback, in call order. Its address doubles as the user data given to
// rpc_daemon_create.
std::vector<unsigned> notified;

// Comparing the pointer shows that the user data comes back unchanged.
void note_class(unsigned access_class, void *user) {
  EXPECT_EQ(user, &notified);
  notified.push_back(access_class);
}

// JSON_DECODE_ANY admits a bare scalar at the top level, which the "a" argument in ShortFormTexts
// needs. The result is a new reference that the plain wrappers take over.
json_t *parse(const char *text) { return json_loads(text, JSON_DECODE_ANY, nullptr); }

// The error of a write without a usable reply, as JSON text.
std::string no_reply() { return "\"" + std::string(RPC_NO_REPLY) + "\""; }

}  // namespace

// Stands outside the unnamed namespaces because the header declares it with external linkage;
// inside one it would be a different function and the daemon's object would not reach it. The
// expected flags value, 1, is RPCDaemon's initial engine_flags_. The reply is a strdup copy, as
// the caller releases it with free().
int confeng_request(const char *json_request, char **json_reply, int flags) {
  EXPECT_EQ(flags, 1);
  engine.requests.emplace_back(json_request);
  if (engine.code != 0) return engine.code;
  *json_reply = strdup(engine.reply.c_str());
  return 0;
}

namespace {

// The engine and the notification list are globals shared by all tests, so SetUp resets both
// before it installs the daemon's object. Without that, the 7009 set by EngineFailure would make
// later tests fail.
class DaemonRpc : public testing::Test {
 protected:
  void SetUp() override {
    engine = Engine{};
    notified.clear();
    rpc_daemon_create("TROV", note_class, &notified);
  }
  void TearDown() override { rpc_api_destroy(); }
};

// Transaction 0 sends major, minor and product; any other number sends transaction_id in their
// place, as the two screen_values_get rows show with 0 and 5. screen_default_get takes no
// transaction, so it does not fit the table's function type and is checked after the loop, where
// with_arrays also appears.
TEST_F(DaemonRpc, ShortFormTexts) {
  struct Case {
    json_t *(*call)(json_t *, u64);
    const char *arg;
    u64 transaction;
    const char *want;
  } cases[] = {
      {rpc_api_screen_values_get, R"(["plugins.scache"])", 0,
       R"({"method": "_CE.rpc_api.screen_values_get", "id": 0, "params": {"major": 65538,
           "minor": 327680, "product": "TROV", "paths": ["plugins.scache"]}})"},
      {rpc_api_screen_values_get, R"(["a"])", 5,
       R"({"method": "_CE.rpc_api.screen_values_get", "id": 0,
           "params": {"transaction_id": 5, "paths": ["a"]}})"},
      {rpc_api_value_flags_get, R"({"a": ["flag"]})", 0,
       R"({"method": "_CE.rpc_api.value_flags_get", "id": 0, "params": {"major": 65538,
           "minor": 327680, "product": "TROV", "paths": {"a": ["flag"]}}})"},
      {rpc_api_screen_values_set, R"({"a": 1})", 2,
       R"({"method": "_CE.rpc_api.screen_values_set", "id": 0,
           "params": {"transaction_id": 2, "values": {"a": 1}}})"},
      {rpc_api_screen_values_set_todefault, R"("a")", 0,
       R"({"method": "_CE.rpc_api.screen_values_set_todefault", "id": 0, "params": {"major": 65538,
           "minor": 327680, "product": "TROV", "paths": "a"}})"},
  };
  engine.reply = R"({"id": 0, "result": {}})";
  for (const Case &c : cases) {
    engine.requests.clear();
    // The writes give none for this empty result; json_decref accepts a null pointer, so one line
    // serves reads and writes.
    json_decref(c.call(parse(c.arg), c.transaction));
    ASSERT_EQ(engine.requests.size(), 1u) << c.want;
    EXPECT_TRUE(json_text_is(strdup(engine.requests[0].c_str()), c.want));
  }
  engine.requests.clear();
  json_decref(rpc_api_screen_default_get(parse(R"(["d"])")));
  ASSERT_EQ(engine.requests.size(), 1u);
  EXPECT_TRUE(json_text_is(strdup(engine.requests[0].c_str()),
                           R"({"method": "_CE.rpc_api.screen_default_get", "id": 0,
                               "params": {"major": 65538, "minor": 327680, "product": "TROV",
                                          "paths": ["d"], "with_arrays": true}})"));
  // Unlike the requests, the notifications are not cleared between calls, so this covers the five
  // rows and the default get in order.
  EXPECT_EQ(notified, (std::vector<unsigned>{0, 0, 1, 2, 3, 5}));
}

// The get wants an array, the flags get and the set want objects. A refused argument gives none
// from a read, but the no-reply error from a write.
TEST_F(DaemonRpc, WrongArgumentTypesNeverReachTheEngine) {
  json_t *kept = parse(R"({"not": "an array"})");
  EXPECT_EQ(rpc_api_screen_values_get_keep(kept, 0), nullptr);
  // The _keep form takes a reference for the call and that one is given up even when the argument
  // is refused, which leaves the count where it began.
  EXPECT_EQ(kept->refcount, 1u);  // the _keep form left the caller's reference
  EXPECT_EQ(rpc_api_value_flags_get(parse("[1]"), 0), nullptr);
  // A write that could not even be asked is not a success.
  EXPECT_TRUE(json_is(rpc_api_screen_values_set(parse("[1]"), 0), no_reply().c_str()));
  json_decref(kept);
  EXPECT_TRUE(engine.requests.empty());
  // The callback runs even so.
  EXPECT_EQ(notified, (std::vector<unsigned>{0, 1, 2}));
}

// Only an object result under an integer id is returned. An array result, the string id "0" and
// unparsable text give none, and a non-null error wins even when a result stands beside it, while
// a null error counts as no error.
TEST_F(DaemonRpc, ReadsOfResults) {
  struct Case {
    const char *reply;
    const char *values_get;   // nullptr: none
    const char *default_get;  // nullptr: none
  } cases[] = {
      {R"({"id": 0, "result": {"a": 1}})", R"({"a": 1})", R"({"a": 1})"},
      {R"({"id": 0, "error": null, "result": {}})", "{}", "{}"},
      {R"({"id": 0, "result": [1]})", nullptr, nullptr},
      {R"({"id": 0, "error": "no such path", "result": {"a": 1}})", nullptr, nullptr},
      {R"({"id": "0", "result": {"a": 1}})", nullptr, nullptr},
      {"<html>", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    engine.reply = c.reply;
    // An empty array is still an array, so the request is built and the canned reply decides the
    // outcome.
    json_t *got = rpc_api_screen_values_get(parse("[]"), 0);
    if (c.values_get) {
      EXPECT_TRUE(json_is(got, c.values_get)) << c.reply;
    } else {
      EXPECT_EQ(got, nullptr) << c.reply;
    }
    got = rpc_api_screen_default_get(parse("[]"));
    if (c.default_get) {
      EXPECT_TRUE(json_is(got, c.default_get)) << c.reply;
    } else {
      EXPECT_EQ(got, nullptr) << c.reply;
    }
  }
}

TEST_F(DaemonRpc, StringErrorOfAParsedReplyIsLogged) {
  EventCapture events;
  engine.reply = R"({"id": 0, "error": "path is locked"})";
  EXPECT_EQ(rpc_api_screen_default_get(parse("[]")), nullptr);
  // Fatal on a mismatch, since the next line indexes the first text.
  ASSERT_EQ(events.texts().size(), 1u);
  EXPECT_EQ(events.texts()[0], "JsonRpcParse: path is locked");
}

// Folding drops the entries whose result is CE_RET_OK and keeps the rest: in the second row a
// goes, b stays for CE_RET_RANGE and c stays because it has no error_table. Nothing left means
// success, and so does an empty object or a reply with neither result nor error. Other results,
// such as 3 or {"x": 1}, come back whole as the error.
TEST_F(DaemonRpc, WritesFoldPerPathErrors) {
  struct Case {
    const char *reply;
    // A std::string rather than a pointer, because no_reply() returns a temporary whose text would
    // be gone before the loop runs.
    std::string folded;  // "" for none (success)
  } cases[] = {
      {R"({"id": 0, "result": [{"prefix": "a", "error_table": {"result": "CE_RET_OK"}}]})", ""},
      {R"({"id": 0, "result": [{"prefix": "a", "error_table": {"result": "CE_RET_OK"}},
                               {"prefix": "b", "error_table": {"result": "CE_RET_RANGE"}},
                               {"prefix": "c"}]})",
       R"([{"prefix": "b", "error_table": {"result": "CE_RET_RANGE"}}, {"prefix": "c"}])"},
      {R"({"id": 0, "result": {}})", ""},
      {R"({"id": 0, "result": []})", ""},
      {R"({"id": 0, "result": {"x": 1}})", R"({"x": 1})"},
      {R"({"id": 0, "result": 3})", "3"},
      {R"({"id": 0, "error": {"code": 4}})", R"({"code": 4})"},
      {R"({"id": 0, "error": null, "result": []})", ""},
      {R"({"id": 0})", ""},
      {"nonsense", no_reply()},
  };
  for (const Case &c : cases) {
    engine.reply = c.reply;
    // Both writes accept an object argument, so the same one serves each and the same folding is
    // expected of both.
    for (json_t *(*write)(json_t *, u64) :
         {rpc_api_screen_values_set, rpc_api_screen_values_set_todefault}) {
      json_t *got = write(parse(R"({"a": 1})"), 0);
      if (c.folded.empty()) {
        EXPECT_EQ(got, nullptr) << c.reply;
        // Does nothing when got is none as expected; it only releases the value if the expectation
        // above failed.
        json_decref(got);
      } else {
        EXPECT_TRUE(json_is(got, c.folded.c_str())) << c.reply;
      }
    }
    // The reply function gives the same outcome when called directly, without the installed
    // object.
    json_t *direct = json_rpc_reply_errors(c.reply, nullptr);
    if (c.folded.empty()) {
      EXPECT_EQ(direct, nullptr) << c.reply;
      json_decref(direct);
    } else {
      EXPECT_TRUE(json_is(direct, c.folded.c_str())) << c.reply;
    }
  }
}

// The typed operations pass the engine's own code through, where the JSON operations can only give
// none or the no-reply error. Five calls leave four notifications, since the typed default get
// sends none.
TEST_F(DaemonRpc, EngineFailure) {
  engine.code = 7009;
  EXPECT_EQ(rpc_api_screen_values_get(parse("[]"), 0), nullptr);
  // The argument has to be an object: a refused one gives the same error text without reaching the
  // engine.
  EXPECT_TRUE(json_is(rpc_api_screen_values_set(parse("{}"), 0), no_reply().c_str()));
  StringList out{};
  EXPECT_EQ(rpc_api_get_typed_in_transaction(kStringList, &out, 0, "l", 0), 7009);
  EXPECT_EQ(rpc_api_set_typed(kStringList, &out, 0, "l", 0), 7009);
  EXPECT_EQ(rpc_api_get_typed_default(kStringList, &out, 0, "l"), 7009);
  EXPECT_EQ(notified, (std::vector<unsigned>{0, 2, 0, 2}));
}

// The typed get picks the member named after its path, so "other" in the first row is passed over.
// A member that does not decode, such as a number in a string list, is reported like a missing
// one, and so are a null result and an error reply.
TEST_F(DaemonRpc, TypedGetDecodesTheMemberOfItsPath) {
  struct Case {
    const char *reply;
    int want;
    int count;
  } cases[] = {
      {R"({"id": 0, "result": {"other": ["x"], "l": ["a", "b"]}})", 0, 2},
      {R"({"id": 0, "result": {"l": ["a"]}})", 0, 1},
      {R"({"id": 0, "result": {"l": [5]}})", RPC_E_NOT_FOUND, 0},
      {R"({"id": 0, "result": {}})", RPC_E_NOT_FOUND, 0},
      {R"({"id": 0, "result": null})", RPC_E_NOT_FOUND, 0},
      {R"({"id": 0, "error": "x"})", RPC_E_NOT_FOUND, 0},
  };
  for (const Case &c : cases) {
    engine.reply = c.reply;
    engine.requests.clear();
    StringList out{};
    EXPECT_EQ(rpc_api_get_typed_in_transaction(kStringList, &out, 0, "l", 4), c.want) << c.reply;
    if (c.want == 0) {
      EXPECT_EQ(out.count, c.count) << c.reply;
    }
    // Runs for the failed rows too; a zeroed list can be released like a filled one.
    rpc_free_typed(kStringList, &out, 0);
    ASSERT_EQ(engine.requests.size(), 1u);
    // The typed operations send the long form: the version, product_name and with_arrays stay
    // beside transaction_id 4, whereas the short form would send the transaction in place of the
    // version and product.
    EXPECT_TRUE(json_text_is(strdup(engine.requests[0].c_str()),
                             R"({"method": "_CE.rpc_api.screen_values_get", "id": 0,
                                 "params": {"major": 65538, "minor": 327680, "product": "TROV",
                                            "product_name": "TROV", "with_arrays": true,
                                            "transaction_id": 4, "paths": ["l"]}})"));
  }
  engine.reply = R"({"id": 0, "result": {"l": ["z"]}})";
  StringList out{};
  EXPECT_EQ(rpc_api_get_typed_default(kStringList, &out, 0, "l"), 0);
  EXPECT_STREQ(out.items[0], "z");
  rpc_free_typed(kStringList, &out, 0);
  EXPECT_NE(engine.requests.back().find("screen_default_get"), std::string::npos);
  // Only the in-transaction get notifies.
  EXPECT_EQ(notified.size(), std::size(cases));
}

// Each failed entry writes one event made of the event number, the path and a detail line, yet the
// call returns a single 5000. For l the label 5000 is printed as 0x00001388 and displaces the
// English text; m has no label and falls back to result_EN. For n the label 336592931 is not
// printed, and o has neither, so both end after the path. An error for the whole reply gives one
// event with an empty path.
TEST_F(DaemonRpc, TypedSetReportsFailedEntries) {
  char *items[] = {const_cast<char *>("a")};
  StringList list{items, 1};
  struct Case {
    const char *reply;
    int want;
    std::vector<std::string> texts;
  } cases[] = {
      {R"({"id": 0, "result": 0})", 0, {}},
      {R"({"id": 0, "result": [{"prefix": "l", "error_table": {"result": "CE_RET_OK"}}]})", 0, {}},
      {R"({"id": 0, "result": [{"prefix": "l", "error_table": {"result": "CE_RET_RANGE",
           "result_EN": "out of range", "label_ids": 5000}},
           {"prefix": "m", "error_table": {"result": "CE_RET_RANGE", "result_EN": "too long"}},
           {"prefix": "n", "error_table": {"result": "CE_RET_X", "label_ids": 336592931}},
           {"prefix": "o", "error_table": {"result": "CE_RET_X"}}]})",
       RPC_E_FAILED,
       {"0x15100166\nl\n0x00001388\n", "0x15100166\nm\ntoo long\n", "0x15100166\nn\n",
        "0x15100166\no\n"}},
      {R"({"id": 0, "error": "engine busy"})", RPC_E_FAILED, {"0x15100166\n\n"}},
  };
  for (const Case &c : cases) {
    // A new capture per row keeps the events of earlier rows out of the comparison.
    EventCapture events;
    engine.reply = c.reply;
    engine.requests.clear();
    EXPECT_EQ(rpc_api_set_typed(kStringList, &list, 0, "l", 0), c.want) << c.reply;
    EXPECT_EQ(events.texts(), c.texts) << c.reply;
    ASSERT_EQ(engine.requests.size(), 1u);
    // With transaction 0 the long form has no transaction_id member at all.
    EXPECT_TRUE(json_text_is(strdup(engine.requests[0].c_str()),
                             R"({"method": "_CE.rpc_api.screen_values_set", "id": 0,
                                 "params": {"major": 65538, "minor": 327680, "product": "TROV",
                                            "product_name": "TROV", "with_arrays": true,
                                            "values": {"l": ["a"]}}})"));
  }
}

// Only text building is called here, so no object is installed and the null callback is never run.
// The three calls cover with_arrays 1 (true), 0 (false) and -1 (member left out), and id 3 shows
// that the request id is carried, where the wrappers send 0.
TEST(DaemonBuild, RequestAndParams) {
  RPCDaemon d("P", nullptr, nullptr);
  EXPECT_TRUE(json_text_is(d.BuildRequest(json_string("p"), 3, 0, "m", 1),
                           R"({"method": "m", "id": 3, "params": {"major": 65538, "minor": 327680,
                               "product": "P", "paths": "p", "with_arrays": true}})"));
  EXPECT_TRUE(json_text_is(d.BuildRequest(json_string("p"), 3, 8, "m", 0),
                           R"({"method": "m", "id": 3, "params": {"transaction_id": 8,
                               "paths": "p", "with_arrays": false}})"));
  EXPECT_TRUE(json_text_is(d.BuildRequest(json_string("p"), 3, 8, "m", -1),
                           R"({"method": "m", "id": 3, "params": {"transaction_id": 8,
                               "paths": "p"}})"));
  json_t *request = json_object();
  EXPECT_EQ(d.BuildParams(0, request), 0);
  EXPECT_TRUE(json_is(request, R"({"params": {"major": 65538, "minor": 327680, "product": "P"}})"));
}

// The class is read from the method name alone. value_flags_get gives RPC_CLASS_OTHER here,
// although the flags wrapper notifies the callback with class 1, so the two mappings must not be
// taken as one. A missing or non-string method, unparsable text and a null pointer also give
// RPC_CLASS_OTHER.
TEST(RpcAccessClass, ByMethod) {
  struct Case {
    const char *text;
    u32 want;
  } cases[] = {
      {R"({"method": "_CE.rpc_api.screen_values_get"})", RPC_CLASS_VALUES_GET},
      {R"({"method": "_CE.rpc_api.screen_values_set"})", RPC_CLASS_VALUES_SET},
      {R"({"method": "_CE.rpc_api.screen_values_set_todefault"})", RPC_CLASS_SET_TO_DEFAULT},
      {R"({"method": "_CE.rpc_api.screen_default_get"})", RPC_CLASS_DEFAULT_GET},
      {R"({"method": "_CE.rpc_api.value_flags_get"})", RPC_CLASS_OTHER},
      {R"({"method": "_CE.rpc_api.enum_table_get"})", RPC_CLASS_OTHER},
      {R"({"method": "_CE.rpc_api.storage_flush"})", RPC_CLASS_OTHER},
      {R"({"method": "other"})", RPC_CLASS_OTHER},
      {R"({"method": 0})", RPC_CLASS_OTHER},
      {R"({})", RPC_CLASS_OTHER},
      {"not json", RPC_CLASS_OTHER},
      {nullptr, RPC_CLASS_OTHER},
  };
  // googletest prints a null character pointer as "(null)", so the last row can be streamed as
  // well.
  for (const Case &c : cases) EXPECT_EQ(rpc_method_access_class(c.text), c.want) << c.text;
}

TEST(RpcApi, DestroyTwiceDeletesOnceAndStringListRealloc) {
  rpc_agent_create("P", IPC_COMPONENT_SCACHE, "scache");
  rpc_api_destroy();
  EXPECT_EQ(rpc_api_instance, nullptr);
  // With no object installed this has no effect. AgentRpc's TearDown relies on that when SetUp
  // stops before creating the agent.
  rpc_api_destroy();

  StringList list{};
  string_list_realloc(&list, 3);
  ASSERT_EQ(list.count, 3);
  EXPECT_EQ(list.items[2], nullptr);
  // Heap memory, because the next call releases the string.
  list.items[0] = strdup("owned");
  string_list_realloc(&list, 0);  // releases the string and the slots
  EXPECT_EQ(list.items, nullptr);
  EXPECT_EQ(list.count, 0);
  // A null record and an unknown type id are refused with 5000, while an already empty list is
  // released without error.
  EXPECT_EQ(rpc_free_typed(kStringList, nullptr, 0), RPC_E_FAILED);
  EXPECT_EQ(rpc_free_typed(12345, &list, 0), RPC_E_FAILED);
  EXPECT_EQ(rpc_free_typed(kStringList, &list, 0), 0);
}

}  // namespace
