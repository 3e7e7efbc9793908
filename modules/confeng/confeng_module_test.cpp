// The configuration-engine companion as the host reaches it: the product's
// signed module directory, opened as a kind-38 engine instance, with the
// settings file in a private install root.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ipc/config_rpc.h"
#include "modules/confeng/confeng_testutil.h"
#include "modules/confeng/settings_store.h"
#include "modules/confeng/settings_tree.h"
#include "modules/confeng/settings_xml.h"
#include "schema/settings_bounds.h"
#include "platform/host_callbacks.h"

// The test that spawns a child copies these entries and adds one of its own.
extern char **environ;

namespace {

using confeng_test::InstallRoot;
using confeng_test::open_settings;
using confeng_test::request;

constexpr char kProduct[] = "trov_linux";
// Holds the install root for the child process. Its presence is also what makes ChildWritesAValue
// run instead of skip.
constexpr char kChildRoot[] = "CONFENG_TEST_CHILD_ROOT";

// The array of paths is not released here, as rpc_short_request takes over the reference. An empty
// path asks for the whole tree.
std::string values_get(const char *path, i64 id = 1) {
  json_t *paths = json_pack("[s]", path);
  char *text = rpc_short_request(kProduct, "_CE.rpc_api.screen_values_get", "paths", paths, id, 0, -1);
  std::string out = text;
  free(text);
  return out;
}

// The path is one flat key, dots included, not nested objects. The reference to value passes into
// the values object, so callers hand in a new one and forget it.
std::string values_set(const char *path, json_t *value) {
  json_t *values = json_object();
  json_object_set_new(values, path, value);
  char *text = rpc_short_request(kProduct, "_CE.rpc_api.screen_values_set", "values", values, 2, 0, -1);
  std::string out = text;
  free(text);
  return out;
}

// Reads one setting through a full request and reply. A missing path, a value that is no integer
// and a failed reply all read as 0, so tests use numbers other than 0 where the difference
// matters.
json_int_t integer_at(_t_zorvs_scanner_ *instance, const char *path) {
  std::string reply;
  EXPECT_EQ(request(instance, values_get(path).c_str(), &reply), 0u);
  json_t *result = json_rpc_parse_reply(reply.c_str(), nullptr);
  // The member is borrowed from result, so the number has to be taken out before the release.
  const json_int_t value = json_integer_value(json_object_get(result, path));
  json_decref(result);
  return value;
}

// Success needs two things: the call itself returns 0, and the reply has no errors, since a
// refused value comes back as an error inside a delivered reply. A failed ASSERT leaves this
// helper but not the calling test.
void set_integer(_t_zorvs_scanner_ *instance, const char *path, json_int_t value) {
  std::string reply;
  ASSERT_EQ(request(instance, values_set(path, json_integer(value)).c_str(), &reply), 0u);
  json_t *errors = json_rpc_reply_errors(reply.c_str(), nullptr);
  EXPECT_EQ(errors, nullptr) << reply;
  json_decref(errors);
}

class ConfengModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running. TearDown still runs and finds no
    // instances.
    if (!confeng_test::product_modules_ready()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
  }
  void TearDown() override {
    // Destroying here covers tests that a failed ASSERT ended early.
    for (_t_zorvs_scanner_ *instance : instances_) engine_instance_destroy(instance);
  }

  // Opens the module for the install under root, then its settings, whose result must equal
  // expect. The instance is returned even if that result is wrong, and null only when the module
  // gave none, so callers test for null first.
  _t_zorvs_scanner_ *Open(const InstallRoot &root, u32 expect = 0) {
    _t_zorvs_scanner_ *instance = nullptr;
    EXPECT_EQ(engine_module_open(CONFENG_KIND, &instance, root.ModuleDir().c_str()), 0u);
    if (!instance) return nullptr;
    // Recorded before the settings are opened, so that TearDown destroys it even if that step
    // fails.
    instances_.push_back(instance);
    EXPECT_EQ(open_settings(instance, kProduct), expect);
    return instance;
  }

  std::vector<_t_zorvs_scanner_ *> instances_;
};

TEST_F(ConfengModule, GetSetGetWithRepliesTheClientReads) {
  InstallRoot root;
  _t_zorvs_scanner_ *instance = Open(root);
  ASSERT_NE(instance, nullptr);
  struct stat st;
  ASSERT_EQ(stat(root.ConfigFile().c_str(), &st), 0);
  // The open has created the file. The mask keeps the permission bits and drops the file type,
  // leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RpcRequestBuilder builder(kProduct, "", RPC_MAJOR, RPC_MINOR);
  char *long_form = builder.ValuesGet(11, 0, "daemon.settings.general", nullptr);
  std::string reply;
  ASSERT_EQ(request(instance, long_form, &reply), 0u);
  free(long_form);
  EXPECT_EQ(confeng_test::live_blocks, 0);  // the long reply's block went back
  CEJsonRPCIteratorGet *it = builder.GetIterator(reply.c_str(), nullptr);
  ASSERT_NE(it, nullptr);
  EXPECT_STREQ(it->Name(), "daemon.settings.general");
  EXPECT_EQ(json_object_size(it->Value()), 10u);
  delete it;

  // 2 is the default, so the 6 read afterwards can only come from the set.
  EXPECT_EQ(integer_at(instance, "daemon.settings.general.num_thrd_fast"), 2);
  set_integer(instance, "daemon.settings.general.num_thrd_fast", 6);
  EXPECT_EQ(integer_at(instance, "daemon.settings.general.num_thrd_fast"), 6);
}

// A reload after an update hands the running settings to the fresh module.
TEST_F(ConfengModule, AReloadKeepsServingTheSettings) {
  InstallRoot root;
  _t_zorvs_scanner_ *instance = Open(root);
  ASSERT_NE(instance, nullptr);
  set_integer(instance, "daemon.settings.general.num_thrd_fast", 5);
  // The instance pointer stays valid across the reload; only the module behind it is loaded again.
  EXPECT_EQ(engine_reload_modules(instance), 0);
  EXPECT_EQ(integer_at(instance, "daemon.settings.general.num_thrd_fast"), 5);
  set_integer(instance, "daemon.settings.general.num_thrd_fast", 7);
  EXPECT_EQ(integer_at(instance, "daemon.settings.general.num_thrd_fast"), 7);
}

// A global, because the host's hook is a plain function with no pointer for an observer.
std::vector<std::string> host_events;

void record_host_event(u32, u32, const char *text) { host_events.push_back(text); }

// A damaged file no longer fails the open: it is kept aside, the store goes
// on from the defaults, and the host's event log hears of both.
TEST_F(ConfengModule, ADamagedFileIsKeptAsideAndTheHostTold) {
  InstallRoot root;
  {
    // The inner block closes the stream, so the text is in the file before the store opens it.
    std::ofstream broken(root.ConfigFile());
    broken << "{ not json";
  }
  host_events.clear();
  // The hook is in place just around the open, where the damage is found, so events from later
  // requests cannot add to the count checked below.
  zorvs_report_event = record_host_event;
  _t_zorvs_scanner_ *instance = Open(root);
  zorvs_report_event = nullptr;
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(integer_at(instance, "daemon.settings.general.num_thrd_fast"), 2);  // the default
  const std::string config = root.ConfigFile().substr(0, root.ConfigFile().rfind('/'));
  std::string kept;
  for (const auto &entry : std::filesystem::directory_iterator(config)) {
    // rfind from position 0 matches at the start or not at all, which makes this a starts-with
    // test.
    if (entry.path().filename().string().rfind(kSettingsDamagedPrefix, 0) == 0)
      kept = entry.path().string();
  }
  ASSERT_FALSE(kept.empty());
  std::ifstream aside(kept);
  std::stringstream text;
  text << aside.rdbuf();
  EXPECT_EQ(text.str(), "{ not json");
  // One event has to name both the damaged file and the place it was moved to.
  ASSERT_EQ(host_events.size(), 1u);
  EXPECT_NE(host_events[0].find(root.ConfigFile()), std::string::npos) << host_events[0];
  EXPECT_NE(host_events[0].find(kept), std::string::npos) << host_events[0];
}

// Run as a second process by the test below.
TEST_F(ConfengModule, ChildWritesAValue) {
  const char *root_path = getenv(kChildRoot);
  if (!root_path) GTEST_SKIP() << "only as a child";
  _t_zorvs_scanner_ *instance = nullptr;
  // The root belongs to the parent's test, so the module directory is put together from its path
  // here. The trailing slash is allowed, as confeng_config_dir strips it.
  const std::string dir = std::string(root_path) + kInstallModuleDirs[0] + "/";
  ASSERT_EQ(engine_module_open(CONFENG_KIND, &instance, dir.c_str()), 0u);
  instances_.push_back(instance);
  ASSERT_EQ(open_settings(instance, kProduct), 0u);
  // The 1 was written by the parent, so reading it shows that both processes use one file. The 2
  // is what the parent looks for afterwards.
  EXPECT_EQ(integer_at(instance, "test.value"), 1);
  set_integer(instance, "test.value", 2);
}

TEST_F(ConfengModule, ValuesSurviveCloseOpenAndASecondProcess) {
  InstallRoot root;
  _t_zorvs_scanner_ *instance = Open(root);
  ASSERT_NE(instance, nullptr);
  set_integer(instance, "test.value", 1);
  // Closes the settings but leaves the module instance in place, so the open below goes through
  // the same instance.
  EXPECT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21517), 0u);
  EXPECT_EQ(open_settings(instance, kProduct), 0u);
  EXPECT_EQ(integer_at(instance, "test.value"), 1);

  // envp and argv point into these two strings, so both must stay unchanged until the child has
  // been spawned.
  std::string env = std::string(kChildRoot) + "=" + root.Path();
  std::string filter = "--gtest_filter=ConfengModule.ChildWritesAValue";
  std::vector<char *> envp;
  for (char **e = environ; *e; e++) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  // The child is this same test program, limited by the filter to one test. The array is writable
  // because argv takes pointers to non-const characters.
  char self[] = "/proc/self/exe";
  char *argv[] = {self, filter.data(), nullptr};
  pid_t child;
  ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A skipped child would also exit with 0, so this alone does not prove the write; the value read
  // next does.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(integer_at(instance, "test.value"), 2);  // the other process's change is re-read
}

TEST_F(ConfengModule, ExportThenImportRoundTrips) {
  InstallRoot root;
  _t_zorvs_scanner_ *instance = Open(root);
  ASSERT_NE(instance, nullptr);
  std::string reply;
  // The text mixes markup characters, a line end and a control character. The blank after \x01
  // ends the hex escape, which would otherwise take the e of "end" as another digit.
  request(instance, values_set("odd.text", json_string("a<b>&\"c\"\r\n\x01 end")).c_str(), &reply);
  // A real, a negative integer, a boolean, a null and a nested object, so the round trip has to
  // keep each type as well as its value.
  request(instance, values_set("odd.list", json_pack("[f, i, b, n, {s:s}]", 0.1, -7, 1, "k", "v")).c_str(),
          &reply);

  char *xml = nullptr;
  size_t length = 0;
  ASSERT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21518, CONFENG_FORMAT_XML, &xml, &length), 0u);
  ASSERT_NE(xml, nullptr);
  std::string before;
  // Both snapshots are replies to the same request with the same id, so whole replies can be
  // compared without taking the tree out.
  request(instance, values_get("").c_str(), &before);

  // One path is added and one changed after the export, so the import has to remove the first and
  // restore the second for the trees to match.
  set_integer(instance, "odd.extra", 5);
  request(instance, values_set("odd.text", json_string("changed")).c_str(), &reply);
  EXPECT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21514, static_cast<void *>(xml), u32(length),
                             CONFENG_FORMAT_XML),
            0u);
  free(xml);
  std::string after;
  request(instance, values_get("").c_str(), &after);
  json_t *a = json_loads(before.c_str(), 0, nullptr), *b = json_loads(after.c_str(), 0, nullptr);
  EXPECT_TRUE(json_equal(a, b)) << after;
  json_decref(a);
  json_decref(b);

  // An import in JSON takes dotted paths as keys and sets those alone. The size given below leaves
  // out the terminator.
  const char json_import[] = "{\"odd.extra\": 8, \"fresh.key\": [1]}";
  EXPECT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21514, const_cast<char *>(json_import),
                             u32(sizeof json_import - 1), CONFENG_FORMAT_JSON),
            0u);
  EXPECT_EQ(integer_at(instance, "odd.extra"), 8);
  // Blank JSON is accepted as nothing to do; the 8 read at the end shows that it erased nothing.
  EXPECT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21514, const_cast<char *>(""), 0u, CONFENG_FORMAT_JSON), 0u);
  // Four bytes of well-formed XML, but not a settings document.
  EXPECT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21514, const_cast<char *>("<x/>"), 4u, CONFENG_FORMAT_XML),
            CONFENG_E_ARGUMENT);
  EXPECT_EQ(integer_at(instance, "odd.extra"), 8);
}

// The settings at their accepted extremes, with names and texts XML cannot
// carry as characters: each export (XML and the JSON dump) imports back
// into an equal tree.
TEST_F(ConfengModule, TheOwnExportsOfAcceptedExtremesImportIntoAnEqualTree) {
  InstallRoot root;
  _t_zorvs_scanner_ *instance = Open(root);
  ASSERT_NE(instance, nullptr);
  // The slash and 94 letters make 95 characters.
  const std::string socket_path = "/" + std::string(94, 's');
  // The values are written as JSON text so that numbers, strings and arrays fit one table and one
  // loop.
  const struct {
    const char *path;
    std::string value;  // JSON
  } extremes[] = {
      {"daemon.settings.general.sock_path", "\"" + socket_path + "\""},
      {"daemon.settings.general.num_thrd_fast", "32"},
      {"daemon.settings.general.num_thrd_normal", "32"},
      {"daemon.settings.general.num_thrd_shared", "0"},
      {"daemon.settings.general.restart_sigerr_max_count", "1"},
      {"daemon.settings.general.restart_ex_unavailable_time_delay", "86400"},
      {"daemon.settings.general.restricted_user", "\"" + std::string(31, 'z') + "$\""},
      {"daemon.settings.report.lifetime", "2147483647"},
      {"daemon.settings.update.out_virus_signature_db_alert.max_vdb_age", "49710"},
      {"plugins.scache.port", "65535"},
      {"plugins.scache.cache_entries", "1048576"},
      {"plugins.fac.settings.type", "4"},
      {"plugins.fac.settings.clean_file_cache.size", "1048576"},
      {"plugins.sva.msg_mdm_intervals.protection_status.min_repeat_time", "100"},
      {"plugins.proxy.url_black.url", R"(["blocked.example", "~%7F\u00e9.example/p?q#f"])"},
      {"daemon.settings.general.a\x01", "1"},
      {"daemon.settings.general.\xef\xbf\xbf\t\n\r&<>\"", R"("\uffff\ufffe\u0001\u001f\u007f\t\r\n&<>\"")"},
      {"daemon.settings.global_scanner.antispam", R"("\ufffe")"},
  };
  std::string reply;
  for (const auto &extreme : extremes) {
    // Without JSON_DECODE_ANY the parser takes just an object or an array at the top, and most
    // rows here are single values.
    json_t *value = json_loads(extreme.value.c_str(), JSON_DECODE_ANY, nullptr);
    ASSERT_NE(value, nullptr) << extreme.path;
    ASSERT_EQ(request(instance, values_set(extreme.path, value).c_str(), &reply), 0u);
    json_t *errors = json_rpc_reply_errors(reply.c_str(), nullptr);
    // A refusal of any row would leave the old value in the tree, and the round trip would then
    // pass without testing the extreme.
    EXPECT_EQ(errors, nullptr) << extreme.path << ": " << reply;
    json_decref(errors);
  }
  std::string before;
  request(instance, values_get("").c_str(), &before);
  for (const u32 format : {CONFENG_FORMAT_XML, CONFENG_FORMAT_JSON}) {
    char *exported = nullptr;
    size_t length = 0;
    ASSERT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21518, format, &exported, &length), 0u);
    // Moves the port away from its 65535, so an import that did nothing would be caught by the
    // comparison.
    set_integer(instance, "plugins.scache.port", 3310);
    EXPECT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21514, static_cast<void *>(exported),
                               u32(length), format),
              0u)
        << format;
    free(exported);
    std::string after;
    request(instance, values_get("").c_str(), &after);
    json_t *a = json_loads(before.c_str(), 0, nullptr), *b = json_loads(after.c_str(), 0, nullptr);
    EXPECT_TRUE(json_equal(a, b)) << format;
    json_decref(a);
    json_decref(b);
  }
}

// The whole stored tree (a new reference).
json_t *whole_tree(_t_zorvs_scanner_ *instance) {
  std::string reply;
  EXPECT_EQ(request(instance, values_get("").c_str(), &reply), 0u);
  json_t *result = json_rpc_parse_reply(reply.c_str(), nullptr);
  // The tree is borrowed from result, so it gets a reference of its own before result is released.
  // The caller must release it.
  json_t *tree = json_incref(json_object_get(result, ""));
  json_decref(result);
  return tree;
}

// {path: value} of count paths below under, each a new member of it.
json_t *paths_below(const char *under, size_t count) {
  json_t *values = json_object();
  for (size_t i = 0; i < count; i++)
    json_object_set_new(values, (std::string(under) + ".m" + std::to_string(i)).c_str(),
                        json_integer(1));
  return values;
}

// {"plugins.sva.x": arrays of zeros} that makes stored a whole of values
// values.
json_t *zeros_making(json_t *stored, size_t values) {
  // What is still to be added, less one for the object at plugins.sva.x itself. The total asked
  // for must be larger than what is stored, as the subtraction is unsigned.
  size_t left = values - settings_value_count(stored) - 1;
  for (const char *state : kSettingsOwnState)
    if (json_t *inside = tree_get(stored, state)) left += settings_value_count(inside);
  json_t *arrays = json_object();
  // An array counts as a value besides its zeros. With 5 left, one array of 4 zeros uses them up;
  // with 65538 left, a0 takes itself and 65536 zeros, and a1 stays empty for the last one.
  for (size_t i = 0; left > 0; i++) {
    json_t *zeros = json_array();
    left--;
    for (; left > 0 && json_array_size(zeros) < kSettingsShapeMax.members; left--)
      json_array_append_new(zeros, json_integer(0));
    json_object_set_new(arrays, ("a" + std::to_string(i)).c_str(), zeros);
  }
  return json_pack("{s:o}", "plugins.sva.x", arrays);
}

// Every route a tree takes in: what the check takes, both own exports give
// back and import again into an equal tree; what it refuses is refused with
// the bound's reason and leaves the file as it was.
TEST_F(ConfengModule, WhatEveryRouteTakesTheOwnExportsGiveBackAndImportAgain) {
  const struct {
    const char *name;
    // A function and not a fixed value, since the number of zeros depends on the tree a fresh
    // store starts with.
    std::function<json_t *(json_t *stored)> values;  // {path: value}
    const char *why;                                 // "" when taken
  } cases[] = {
      {"70 000 paths under one object", [](json_t *) { return paths_below("plugins.sva.x", 70000); },
       "plugins.sva.x: 70000 members are more than 65536"},
      {"subnormal reals",
       [](json_t *) {
         // Both lie below the smallest normal double, about 2.2e-308, and 5e-324 is the smallest
         // one above zero. Too few digits or a flush to zero on the way through text would change
         // them.
         return json_pack("{s:f, s:f}", "plugins.sva.r1", 1e-320, "plugins.sva.r2", 5e-324);
       },
       ""},
      {"as many values as the whole may hold",
       [](json_t *stored) { return zeros_making(stored, kSettingsShapeMax.values); }, ""},
      {"a value more",
       [](json_t *stored) { return zeros_making(stored, kSettingsShapeMax.values + 1); },
       "the settings: the whole of 131073 values is more than 131072"},
  };
  // The same values go in as a request, as a JSON import of dotted paths, and as an XML document
  // of the whole tree with the values already merged in.
  enum class Route { kJsonRpc, kDottedImport, kDocumentImport };
  for (const auto &one : cases) {
    for (const Route route : {Route::kJsonRpc, Route::kDottedImport, Route::kDocumentImport}) {
      SCOPED_TRACE(std::string(one.name) + ", route " + std::to_string(static_cast<int>(route)));
      // A new install for each case and route, so nothing an earlier round stored counts towards
      // the bounds.
      InstallRoot root;
      _t_zorvs_scanner_ *instance = Open(root);
      ASSERT_NE(instance, nullptr);
      json_t *stored = whole_tree(instance);
      json_t *values = one.values(stored);
      std::string file_before;
      {
        std::ifstream in(root.ConfigFile());
        std::stringstream text;
        text << in.rdbuf();
        file_before = text.str();
      }
      std::string refusal;
      bool taken = false;
      if (route == Route::kJsonRpc) {
        // The request takes over one reference, and the extra one keeps values usable for the
        // comparison further down.
        char *text = rpc_short_request(kProduct, "_CE.rpc_api.screen_values_set", "values",
                                       json_incref(values), 2, 0, -1);
        std::string reply;
        EXPECT_EQ(request(instance, text, &reply), 0u);
        free(text);
        json_t *errors = json_rpc_reply_errors(reply.c_str(), nullptr);
        // On this route a refusal shows in the reply's errors, as the call itself returns 0 either
        // way.
        taken = errors == nullptr;
        json_decref(errors);
        // The whole reply stands in for the reason, which is why the reason is searched for below
        // and not compared.
        refusal = reply;
      } else {
        std::string document;
        u32 format = CONFENG_FORMAT_JSON;
        if (route == Route::kDottedImport) {
          char *text = json_dumps(values, JSON_COMPACT);
          document = text;
          free(text);
        } else {
          // Merged into a copy, so that the tree read from the store keeps its content.
          json_t *whole = json_deep_copy(stored);
          const char *path;
          json_t *value;
          bool changed = false;
          json_object_foreach(values, path, value) ASSERT_TRUE(tree_set(whole, path, value, &changed));
          document = settings_to_xml(whole);
          json_decref(whole);
          format = CONFENG_FORMAT_XML;
        }
        taken = engine_kind_call(instance, CONFENG_KIND, engine_op_21514, document.data(),
                                 u32(document.size()), format) == 0u;
        char *text = nullptr;
        size_t length = 0;
        // Asked for right after the import and on the same thread, as the reason is kept for the
        // thread that was refused.
        engine_kind_call(instance, CONFENG_KIND, engine_op_21518, CONFENG_FORMAT_REFUSAL, &text,
                         &length);
        refusal.assign(text ? text : "", length);
        free(text);
      }
      // An empty reason in the table means the values must be taken. The reply can be very long,
      // so a failure prints its first 300 characters.
      EXPECT_EQ(taken, !*one.why) << refusal.substr(0, 300);
      if (*one.why) {
        EXPECT_NE(refusal.find(one.why), std::string::npos) << refusal.substr(0, 300);
        std::ifstream in(root.ConfigFile());
        std::stringstream text;
        text << in.rdbuf();
        // The file is compared as text, so even a rewrite of the same settings in another form
        // would fail.
        EXPECT_EQ(text.str(), file_before);
      } else {
        json_t *now = whole_tree(instance);
        const char *path;
        json_t *value;
        // Compared path by path before the exports, so that a value lost on the way in is not
        // hidden by two exports agreeing on the loss.
        json_object_foreach(values, path, value) {
          json_t *held = tree_get(now, path);
          EXPECT_TRUE(held && json_equal(held, value)) << path;
        }
        for (const u32 format : {CONFENG_FORMAT_XML, CONFENG_FORMAT_JSON}) {
          char *exported = nullptr;
          size_t length = 0;
          ASSERT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21518, format, &exported,
                                     &length),
                    0u);
          if (format == CONFENG_FORMAT_XML) {
            EXPECT_LE(length, kSettingsExportMax);
          }
          // Makes the stored tree differ from the export, so the equality below depends on the
          // import.
          set_integer(instance, "plugins.scache.port", 3311);
          EXPECT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21514,
                                     static_cast<void *>(exported), u32(length), format),
                    0u)
              << format;
          free(exported);
          json_t *again = whole_tree(instance);
          EXPECT_TRUE(json_equal(again, now)) << format;
          json_decref(again);
        }
        json_decref(now);
      }
      json_decref(values);
      json_decref(stored);
    }
  }
}

// A refused import leaves the file as it was and says why, to its own
// thread only.
TEST_F(ConfengModule, ARefusedImportKeepsTheFileAndNamesThePath) {
  InstallRoot root;
  _t_zorvs_scanner_ *instance = Open(root);
  ASSERT_NE(instance, nullptr);
  // Reads the file afresh at each call, so later calls see what is on disk at that moment.
  auto file_text = [&] {
    std::ifstream in(root.ConfigFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // The exported text is a block of its own that the caller frees. With nothing refused it is
  // empty, and the call still succeeds.
  auto refusal = [&] {
    char *text = nullptr;
    size_t length = 0;
    EXPECT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21518, CONFENG_FORMAT_REFUSAL, &text,
                               &length),
              0u);
    std::string out(text ? text : "", length);
    free(text);
    return out;
  };
  const std::string before = file_text();
  // Well-formed, with the right root element but no settings in it, so it passes the parser and is
  // stopped by the check of the whole tree.
  const char empty[] = "<?xml version=\"1.0\"?>\n<settings>\n</settings>\n";
  EXPECT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21514, const_cast<char *>(empty),
                             u32(sizeof empty - 1), CONFENG_FORMAT_XML),
            CONFENG_E_ARGUMENT);
  EXPECT_EQ(file_text(), before);
  // A position of 0 means that the reason starts with these words; what follows them is left open.
  EXPECT_EQ(refusal().find("runtime: missing"), 0u) << refusal();
  std::string elsewhere = "unset";
  // A new thread has had no import refused, so it must read an empty reason while this thread's is
  // still set.
  std::thread([&] { elsewhere = refusal(); }).join();
  EXPECT_EQ(elsewhere, "");

  // This is 2 to the 32nd, which would turn into 0 if cut to 32 bits. The message expected below
  // shows the number in full.
  const char wrong[] = "{\"plugins.scache.cache_entries\": 4294967296}";
  EXPECT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21514, const_cast<char *>(wrong),
                             u32(sizeof wrong - 1), CONFENG_FORMAT_JSON),
            CONFENG_E_ARGUMENT);
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(refusal(), "plugins.scache.cache_entries: 4294967296 is outside 1..1048576");
  const char right[] = "{\"plugins.scache.cache_entries\": 5}";
  EXPECT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21514, const_cast<char *>(right),
                             u32(sizeof right - 1), CONFENG_FORMAT_JSON),
            0u);
  // The successful import has cleared the reason of the refused one before it.
  EXPECT_EQ(refusal(), "");
  EXPECT_EQ(integer_at(instance, "plugins.scache.cache_entries"), 5);
}

// A settings file an earlier build wrote lacks the members added since: they
// read as their defaults, and the next write is taken.
TEST_F(ConfengModule, AFileOfAnEarlierBuildReadsItsNewMembersAsDefaults) {
  InstallRoot root;
  _t_zorvs_scanner_ *instance = Open(root);
  ASSERT_NE(instance, nullptr);
  const char kMember[] = "daemon.settings.update.minimal_update_interval";
  // The default is read from the running store, so the test does not depend on its number.
  const json_int_t fallback = integer_at(instance, kMember);
  EXPECT_EQ(engine_kind_call(instance, CONFENG_KIND, engine_op_21517), 0u);

  json_t *file = json_load_file(root.ConfigFile().c_str(), 0, nullptr);
  json_t *update = json_object_get(json_object_get(json_object_get(file, "daemon"), "settings"), "update");
  // Makes sure that the member was in the file, as otherwise removing it would prove nothing.
  ASSERT_NE(json_object_get(update, "minimal_update_interval"), nullptr);
  json_object_del(update, "minimal_update_interval");
  ASSERT_EQ(json_dump_file(file, root.ConfigFile().c_str(), 0), 0);
  json_decref(file);

  ASSERT_EQ(open_settings(instance, kProduct), 0u);
  EXPECT_EQ(integer_at(instance, kMember), fallback);
  set_integer(instance, "plugins.scache.cache_entries", 5);
  EXPECT_EQ(integer_at(instance, "plugins.scache.cache_entries"), 5);
}

struct Watcher {
  _t_zorvs_scanner_ *instance;
  std::vector<std::string> paths;
  // Stays at -1 until the first callback, which tells a watch that was not called from one that
  // read a 0.
  json_int_t seen = -1;
};

// Takes the changed paths one at a time until the call returns something other than 0, then reads
// a setting. That read is a new request from inside the callback, so the set that caused it must
// not be holding a lock the request needs.
int on_change(const void *change, void *observer) {
  auto *w = static_cast<Watcher *>(observer);
  ModuleString<char> path;
  path.Init(&confeng_test::kAllocator);
  while (engine_kind_call(w->instance, CONFENG_KIND, engine_op_21516, const_cast<void *>(change),
                          &path) == 0)
    w->paths.emplace_back(path.Data(), static_cast<size_t>(path.length));
  // One string serves all the paths, so a single release at the end is enough.
  path.Release();
  w->seen = integer_at(w->instance, "daemon.settings.general.num_thrd_fast");
  return 0;
}

// The record lives on this stack for the length of the call. A watch is identified by callback,
// observer and path together, so removing it takes the same three as adding it.
u32 watch(_t_zorvs_scanner_ *instance, u32 op, Watcher *w, const char *path) {
  ConfengWatchRecord record{1, path, w, on_change};
  ConfengWatchOptions options{1, nullptr, 0};
  return engine_kind_call(instance, CONFENG_KIND,
                          op == CONFENG_OP_WATCH ? engine_op_21506 : engine_op_21507,
                          static_cast<void *>(&record), static_cast<void *>(&options));
}

TEST_F(ConfengModule, AWatchSeesTheChangeAndReadsInItsCallback) {
  InstallRoot root;
  _t_zorvs_scanner_ *instance = Open(root);
  ASSERT_NE(instance, nullptr);
  // One watches the object that holds the setting, one a different branch, and one the root, which
  // covers every path.
  Watcher general{instance, {}}, unrelated{instance, {}}, everything{instance, {}};
  ASSERT_EQ(watch(instance, CONFENG_OP_WATCH, &general, "daemon.settings.general"), 0u);
  ASSERT_EQ(watch(instance, CONFENG_OP_WATCH, &unrelated, "plugins"), 0u);
  ASSERT_EQ(watch(instance, CONFENG_OP_WATCH, &everything, ""), 0u);

  set_integer(instance, "daemon.settings.general.num_thrd_fast", 3);
  // The callback has run by the time the set returns, so no waiting is needed.
  EXPECT_EQ(general.seen, 3);
  EXPECT_EQ(general.paths, std::vector<std::string>{"daemon.settings.general.num_thrd_fast"});
  EXPECT_EQ(everything.seen, 3);
  EXPECT_EQ(unrelated.seen, -1);

  EXPECT_EQ(watch(instance, CONFENG_OP_UNWATCH, &general, "daemon.settings.general"), 0u);
  // The first removal took the watch out, so the second finds none.
  EXPECT_EQ(watch(instance, CONFENG_OP_UNWATCH, &general, "daemon.settings.general"), CONFENG_E_NOT_FOUND);
  set_integer(instance, "daemon.settings.general.num_thrd_fast", 4);
  EXPECT_EQ(general.seen, 3);
  EXPECT_EQ(everything.seen, 4);
  // The list holds bare pointers to these observers, so they have to be taken out before the
  // function ends.
  watch(instance, CONFENG_OP_UNWATCH, &unrelated, "plugins");
  watch(instance, CONFENG_OP_UNWATCH, &everything, "");
}

// Called from every thread that sets a value below the watched path.
struct Counter {
  _t_zorvs_scanner_ *instance;
  // Atomic, since the callback runs on whichever thread made the change, and several may do so at
  // once.
  std::atomic<int> calls{0};
};

int count_change(const void *, void *observer) {
  auto *c = static_cast<Counter *>(observer);
  integer_at(c->instance, "load");  // a request from inside the callback
  c->calls++;
  return 0;
}

// All threads watch the same path with the same callback, so the counter's address is what tells
// their watches apart.
u32 count_watch(u32 op, Counter *c) {
  ConfengWatchRecord record{1, "load", c, count_change};
  ConfengWatchOptions options{1, nullptr, 0};
  return engine_kind_call(c->instance, CONFENG_KIND,
                          op == CONFENG_OP_WATCH ? engine_op_21506 : engine_op_21507,
                          static_cast<void *>(&record), static_cast<void *>(&options));
}

struct SelfRemover {
  _t_zorvs_scanner_ *instance;
  const char *path;
  std::atomic<int> calls{0};
};

// Takes its own watch out while it is being called, so the notification must neither hold a lock
// that the removal needs nor depend on the list staying as it was.
int unwatch_self(const void *, void *observer) {
  auto *s = static_cast<SelfRemover *>(observer);
  s->calls++;
  // Must repeat the callback, observer and path of the record that added the watch, or the removal
  // would not find it.
  ConfengWatchRecord record{1, s->path, s, unwatch_self};
  ConfengWatchOptions options{1, nullptr, 0};
  engine_kind_call(s->instance, CONFENG_KIND, engine_op_21507, static_cast<void *>(&record),
                   static_cast<void *>(&options));
  return 0;
}

TEST_F(ConfengModule, ConcurrentSetsWatchesAndUnwatches) {
  InstallRoot root;
  _t_zorvs_scanner_ *instance = Open(root);
  ASSERT_NE(instance, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // The counter is on this thread's stack while the other threads may call into it, so once
      // the unwatch has returned no callback may still be using it.
      Counter counter{instance, {0}};
      const std::string path = "load.t" + std::to_string(t);
      for (int i = 0; i < 20; i++) {
        EXPECT_EQ(count_watch(CONFENG_OP_WATCH, &counter), 0u);
        set_integer(instance, (path + ".v").c_str(), i);
        EXPECT_EQ(count_watch(CONFENG_OP_UNWATCH, &counter), 0u);
      }
      // The 20 sets of this thread each reach its own watch; sets made by the other threads below
      // the same path may add more.
      EXPECT_GE(counter.calls, 20);  // at least its own sets
      SelfRemover self{instance, "load", {0}};
      ConfengWatchRecord record{1, self.path, &self, unwatch_self};
      ConfengWatchOptions options{1, nullptr, 0};
      engine_kind_call(instance, CONFENG_KIND, engine_op_21506, static_cast<void *>(&record),
                       static_cast<void *>(&options));
      // Changes a path below "load", so this thread's own set can be the one that triggers the
      // self-removal.
      set_integer(instance, (path + ".v").c_str(), 100);
      // Removed by itself at its first call, or by this thread if none came.
      engine_kind_call(instance, CONFENG_KIND, engine_op_21507, static_cast<void *>(&record),
                       static_cast<void *>(&options));
      // Besides the first call, each of the three other threads may already have been on its way
      // to this watch when it was removed.
      EXPECT_LE(self.calls, 1 + 3);
    });
  }
  for (std::thread &t : threads) t.join();
  // Each thread wrote to a path of its own and ended with 100. An update lost between threads
  // would leave an older number, such as the 19 of the last loop turn.
  for (int t = 0; t < 4; t++)
    EXPECT_EQ(integer_at(instance, ("load.t" + std::to_string(t) + ".v").c_str()), 100);
}

}  // namespace
