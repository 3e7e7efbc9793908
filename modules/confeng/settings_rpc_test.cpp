// The JSON-RPC methods over a store kept in memory, with the texts the
// configuration RPC client builds and its reply readers.
#include "modules/confeng/settings_rpc.h"

#include <gtest/gtest.h>

#include "ipc/config_rpc.h"
#include "ipc/jsonrpc_iterator.h"

namespace {

// Drives settings_rpc_reply mostly as a client would: requests come from the client's own builders
// and replies go back through its readers, so both sides must agree on the texts. Ask sends one
// request and leaves the reported paths in changed_, which the next Ask overwrites; Result goes on
// to the parsed result, which the caller releases. googletest makes a new fixture for each test,
// so a write in one test is not seen by the next.
class SettingsRpcTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(store_.Open(), 0u); }

  // Takes ownership of the request text and frees it: callers pass a builder's result straight in
  // and must not use it afterwards.
  std::string Ask(char *request) {
    changed_.clear();
    std::string reply = settings_rpc_reply(&store_, request, &changed_);
    free(request);
    return reply;
  }
  json_t *Result(char *request) { return json_rpc_parse_reply(Ask(request).c_str(), nullptr); }

  SettingsStore store_{""};
  std::vector<std::string> changed_;
};

json_t *paths(std::initializer_list<const char *> list) {
  json_t *array = json_array();
  for (const char *p : list) json_array_append_new(array, json_string(p));
  return array;
}

TEST_F(SettingsRpcTest, GetsSetsAndGetsInBothForms) {
  RpcRequestBuilder builder("trov_linux", "", RPC_MAJOR, RPC_MINOR);
  json_t *got = Result(builder.ValuesGet(7, 0, "daemon.settings.general", "no.such.path", nullptr));
  ASSERT_NE(got, nullptr);
  // 4 is the default, as nothing has been written yet; the same setting must read 9 at the end.
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(got, "daemon.settings.general"),
                                               "num_thrd_normal")),
            4);
  EXPECT_EQ(json_object_get(got, "no.such.path"), nullptr);  // unknown paths are left out
  json_decref(got);

  // One path exists with another value and the other needs new objects on the way; both must show
  // up in changed_.
  json_t *values = json_pack("{s:i, s:s}", "daemon.settings.general.num_thrd_normal", 9,
                             "new.branch.key", "text");
  i64 id = -1;
  const std::string reply =
      Ask(rpc_short_request("trov_linux", "_CE.rpc_api.screen_values_set", "values", values, 3, 0, -1));
  EXPECT_EQ(json_rpc_reply_errors(reply.c_str(), &id), nullptr);
  EXPECT_EQ(id, 3);
  // The order counts: paths are reported as the request's members are walked.
  EXPECT_EQ(changed_, (std::vector<std::string>{"daemon.settings.general.num_thrd_normal",
                                                "new.branch.key"}));
  CEJsonRPCIteratorError *errors = builder.ErrorIterator(reply.c_str(), nullptr);
  ASSERT_NE(errors, nullptr);
  int entries = 0;
  // The iterator already stands on the first entry, so that entry is read before Next is called.
  do {
    EXPECT_EQ(errors->IsError(), 0);
    entries++;
  } while (errors->Next());
  EXPECT_EQ(entries, 2);
  delete errors;

  // Asks for objects above the written paths, which shows that the dots became nested objects and
  // not part of a key.
  const std::string second = Ask(rpc_short_request("trov_linux", "_CE.rpc_api.screen_values_get",
                                                   "paths", paths({"new.branch", "daemon"}), 4, 0, -1));
  CEJsonRPCIteratorGet *it = builder.GetIterator(second.c_str(), nullptr);
  ASSERT_NE(it, nullptr);
  EXPECT_STREQ(it->Name(), "new.branch");
  EXPECT_STREQ(json_string_value(json_object_get(it->Value(), "key")), "text");
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(json_integer_value(json_object_get(
                json_object_get(json_object_get(it->Value(), "settings"), "general"),
                "num_thrd_normal")),
            9);
  delete it;
}

TEST_F(SettingsRpcTest, WholeTreeDefaultsFlagsAndRefusedPaths) {
  json_t *all = Result(rpc_short_request("p", "_CE.rpc_api.screen_values_get", "paths",
                                         paths({""}), 1, 0, -1));
  ASSERT_TRUE(json_is_object(json_object_get(all, "")));
  EXPECT_NE(json_object_get(json_object_get(all, ""), "plugins"), nullptr);
  json_decref(all);

  // The first path can be set; the second would go below an integer, and the third has an empty
  // part between its dots.
  json_t *values = json_pack("{s:i, s:i, s:i}", "plugins.scache.enabled", 1,
                             "plugins.scache.enabled.deeper", 1, "a..b", 1);
  const std::string reply =
      Ask(rpc_short_request("p", "_CE.rpc_api.screen_values_set", "values", values, 2, 0, -1));
  // Two paths cannot be set, so the one that could is not stored either.
  json_t *failed = json_rpc_reply_errors(reply.c_str(), nullptr);
  ASSERT_EQ(json_array_size(failed), 3u);
  // write_values had marked the first path kOk, but all_set is false by the end, so its entry
  // becomes CE_RET_NOT_STORED and counts as an error like the other two.
  EXPECT_STREQ(json_string_value(json_object_get(
                   json_object_get(json_array_get(failed, 0), "error_table"), "result")),
               "CE_RET_NOT_STORED");
  json_decref(failed);
  EXPECT_TRUE(changed_.empty());
  // Still 0, though the working copy held 1 for a while: Update dropped that copy.
  json_t *kept = Result(rpc_short_request("p", "_CE.rpc_api.screen_values_get", "paths",
                                          paths({"plugins.scache.enabled"}), 2, 0, -1));
  EXPECT_EQ(json_integer_value(json_object_get(kept, "plugins.scache.enabled")), 0);
  json_decref(kept);

  Ask(rpc_short_request("p", "_CE.rpc_api.screen_values_set", "values",
                        json_pack("{s:i}", "plugins.scache.enabled", 1), 2, 0, -1));
  EXPECT_EQ(changed_, (std::vector<std::string>{"plugins.scache.enabled"}));

  // The default 0 differs from the 1 stored just before, so the path is reported as changed.
  Ask(rpc_short_request("p", "_CE.rpc_api.screen_values_set_todefault", "paths",
                        paths({"plugins.scache.enabled"}), 3, 0, -1));
  EXPECT_EQ(changed_, (std::vector<std::string>{"plugins.scache.enabled"}));
  json_t *back = Result(rpc_short_request("p", "_CE.rpc_api.screen_values_get", "paths",
                                          paths({"plugins.scache.enabled"}), 4, 0, -1));
  EXPECT_EQ(json_integer_value(json_object_get(back, "plugins.scache.enabled")), 0);
  json_decref(back);

  // Asks one name as a string and two as an array. None is stored, yet each asked name must be
  // answered, hence the size of 2 for c.
  json_t *flags = Result(rpc_short_request(
      "p", "_CE.rpc_api.value_flags_get", "paths",
      json_pack("{s:s, s:[s,s]}", "a.b", "set_by_zal_flag", "c", "x", "y"), 5, 0, -1));
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(flags, "a.b"), "set_by_zal_flag")), 0);
  EXPECT_EQ(json_object_size(json_object_get(flags, "c")), 2u);
  json_decref(flags);

  json_t *defaults = Result(rpc_short_request("p", "_CE.rpc_api.screen_default_get", "paths",
                                              paths({"daemon.settings.general.lang"}), 6, 0, 1));
  EXPECT_STREQ(json_string_value(json_object_get(defaults, "daemon.settings.general.lang")), "");
  json_decref(defaults);
}

TEST_F(SettingsRpcTest, ValueFlagsAnswerFromTheStoredMember) {
  // A single write puts the whole flags object in place. Its keys are full paths with their dots.
  // The last two members hold a text where an integer flag belongs and an integer where an object
  // belongs.
  json_t *stored = json_pack("{s:{s:{s:i}, s:{s:i}, s:{s:s}, s:i}}", kValueFlagsMember,
                             "plugins.scache.port", "set_by_zal_flag", 1, "plugins.scache.hmac_key",
                             "set_by_zal_flag", 7, "plugins.scache.cache_entries",
                             "set_by_zal_flag", "1", "plugins.syscon", 3);
  Ask(rpc_short_request("p", "_CE.rpc_api.screen_values_set", "values", stored, 1, 0, -1));
  // The port path is packed twice and the later member replaces the earlier, so it is asked in the
  // array form, together with a name that is not stored.
  json_t *flags = Result(rpc_short_request(
      "p", "_CE.rpc_api.value_flags_get", "paths",
      json_pack("{s:s, s:s, s:s, s:s, s:s, s:[s,s]}", "plugins.scache.port", "set_by_zal_flag",
                "plugins.scache.hmac_key", "set_by_zal_flag", "plugins.scache.cache_entries",
                "set_by_zal_flag", "plugins.syscon", "set_by_zal_flag", "not.stored",
                "set_by_zal_flag", "plugins.scache.port", "set_by_zal_flag", "other"),
      2, 0, -1));
  ASSERT_NE(flags, nullptr);
  const struct {
    const char *path, *name;
    json_int_t expected;
  } cases[] = {
      {"plugins.scache.port", "set_by_zal_flag", 1},
      {"plugins.scache.hmac_key", "set_by_zal_flag", 7},
      {"plugins.scache.cache_entries", "set_by_zal_flag", 0},  // not an integer
      {"plugins.syscon", "set_by_zal_flag", 0},                // not an object
      {"not.stored", "set_by_zal_flag", 0},
  };
  for (const auto &c : cases) {
    json_t *flag = json_object_get(json_object_get(flags, c.path), c.name);
    // Needed besides the value check, as json_integer_value gives 0 for a missing member too.
    EXPECT_TRUE(json_is_integer(flag)) << c.path;
    EXPECT_EQ(json_integer_value(flag), c.expected) << c.path;
  }
  json_decref(flags);
}

TEST_F(SettingsRpcTest, AWriteTheSettingsCheckRefusesStoresNothing) {
  // The port value draws no complaint; the text given for cache_entries does, and must take the
  // port down with it.
  json_t *values = json_pack("{s:i, s:s}", "plugins.scache.port", 1024,
                             "plugins.scache.cache_entries", "lots");
  const std::string reply =
      Ask(rpc_short_request("p", "_CE.rpc_api.screen_values_set", "values", values, 2, 0, -1));
  json_t *doc = json_loads(reply.c_str(), 0, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(doc, "error")),
               "settings refused: plugins.scache.cache_entries: not an integer");
  json_decref(doc);
  EXPECT_TRUE(changed_.empty());
  json_t *port = Result(rpc_short_request("p", "_CE.rpc_api.screen_values_get", "paths",
                                          paths({"plugins.scache.port"}), 3, 0, -1));
  // 3310 is the value from before the write; 1024 reached only the working copy.
  EXPECT_EQ(json_integer_value(json_object_get(port, "plugins.scache.port")), 3310);
  json_decref(port);
}

TEST_F(SettingsRpcTest, MalformedRequestsGetAnErrorReply) {
  // Each text stops at a check: the first three are not JSON objects, then come no method, no
  // params, a path that is not a string, values that are not an object, and an unsupported method.
  for (const char *request :
       {"", "not json", "[1,2]", "{\"id\":1}", "{\"id\":1,\"method\":\"_CE.rpc_api.screen_values_get\"}",
        "{\"id\":1,\"method\":\"_CE.rpc_api.screen_values_get\",\"params\":{\"paths\":[1]}}",
        "{\"id\":1,\"method\":\"_CE.rpc_api.screen_values_set\",\"params\":{\"values\":[]}}",
        "{\"id\":1,\"method\":\"_CE.rpc_api.storage_flush\",\"params\":{}}"}) {
    std::vector<std::string> changed;
    const std::string reply = settings_rpc_reply(&store_, request, &changed);
    json_t *doc = json_loads(reply.c_str(), 0, nullptr);
    // A reply that does not parse gives a null doc, for which json_is_string is false, so this
    // check catches it too.
    EXPECT_TRUE(json_is_string(json_object_get(doc, "error"))) << request << " -> " << reply;
    json_decref(doc);
    EXPECT_TRUE(changed.empty());
  }
}

}  // namespace
