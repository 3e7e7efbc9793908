// The update engine's configuration: the mirror's component list, the two
// records the builder fills from the update, mirror and proxy snapshots,
// and the change handlers that hand them to an engine instance.
#include "daemon/update/update_engine_config.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/config/testing/event_records.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/services/config_observers.h"
#include "daemon/stats/status_record.h"
#include "daemon/update/update_settings.h"
#include "engine/host/engine_update_options.h"
#include "engine/host/engine_update_params.h"
#include "engine/host/engine_proxy.h"
#include "ipc/config_rpc.h"
#include "platform/lasterr.h"
#include "update/client/package_testutil.h"

namespace {

// JSON_DECODE_ANY admits a bare value such as 2 or "other.proxy", which the observer test writes
// to single settings. Text that does not parse records a failure and returns null.
json_t *parse(const std::string &text) {
  json_error_t error;
  json_t *value = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
  if (!value) ADD_FAILURE() << error.text << ": " << text;
  return value;
}

// The parsed value's reference is dropped once the snapshot exists, so the snapshot has to keep
// its own. The caller ends it with Unref.
template <class T>
T *snapshot(const std::string &json) {
  json_t *value = parse(json);
  T *made = new T(value);
  json_decref(value);
  return made;
}

// The password is the user name with "-pw" added, so "gp" gives "gp-pw" and a test can tell whose
// credentials reached a record.
std::string proxy_node(int use, const std::string &address, int port, const std::string &user) {
  return R"({"use": )" + std::to_string(use) + R"(, "server": {"address": ")" + address +
         R"(", "port": )" + std::to_string(port) + R"(, "credentials": {"username": ")" + user +
         R"(", "password": ")" + user + R"(-pw"}}})";
}

// The intervals argument is raw member text pasted into the object. A caller can therefore leave
// out a key, give it a wrong type or append another one such as "max_run_time".
std::string update_json(int server_use, int failsafe_use, int type = 0,
                        const std::string &intervals =
                            R"("minimal_update_interval": 3600,
                               "treshold_value_for_non_mirrors_updates": 7200)",
                        const std::string &url = "http://upd.example/") {
  return R"({"out_virus_signature_db_alert": {"max_vdb_age_auto": 1, "max_vdb_age": 7},
             "server_type": )" +
         std::to_string(type) + ", " + intervals + R"(,
             "server": {"url": ")" + url + R"(", "credentials": {"username": "own", "password": "ownpass"},
                        "proxy": )" + proxy_node(server_use, "own.proxy", 3128, "sp") + R"(},
             "failsafe_server": {"url": "http://fs.example/",
                                 "credentials": {"username": "fs", "password": "fspass"},
                                 "proxy": )" + proxy_node(failsafe_use, "fs.proxy", 3129, "fp") + "}}";
}

const std::string kGlobalProxy = proxy_node(1, "global.proxy", 8080, "gp");

// Both records belong to the fixture and survive from one Build to the next within a test, so the
// first call allocates them and later ones exercise refilling.
class UpdateEngineConfig : public ::testing::Test {
 protected:
  // The account credentials are stored once for the whole suite, in a status file inside a
  // temporary directory. The builder reads them from there on each build with update settings.
  static void SetUpTestSuite() {
    dir_ = new update_test::TempDir;
    status_init_at(dir_->file("status.dat").c_str(), 0, nullptr);
    status_set_update_credentials("account", "accountpass");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Tests that never build reach this with both pointers still null.
  void TearDown() override {
    engine_update_options_free(run_);
    engine_update_options_free(failsafe_);
  }
  bool Build(const CEUpdate *update, const CEMirror *mirror, const CEProxy *proxy) {
    return update_engine_config_build(update, mirror, proxy, &run_, &failsafe_);
  }
  static update_test::TempDir *dir_;
  UpdateRunOptions *run_ = nullptr;
  UpdateFailsafeOptions *failsafe_ = nullptr;
};
update_test::TempDir *UpdateEngineConfig::dir_ = nullptr;

// A missing list and one of the wrong type both give an empty text, the same as an empty array:
// the snapshot itself never rejects them.
TEST_F(UpdateEngineConfig, MirrorJoinsTheComponentList) {
  struct Row {
    const char *json;
    const char *pcu;
  };
  const Row rows[] = {
      {R"({"enabled": true, "pcu": ["a", "bb", "c"]})", "a,bb,c"},
      {R"({"enabled": true, "pcu": ["only"]})", "only"},
      {R"({"enabled": true, "pcu": []})", ""},
      {R"({"enabled": true})", ""},
      {R"({"pcu": "not a list"})", ""},
  };
  for (const Row &row : rows) {
    CEMirror *mirror = snapshot<CEMirror>(row.json);
    EXPECT_STREQ(mirror_settings_get_data(mirror), row.pcu) << row.json;
    mirror->Unref();
  }
  EXPECT_STREQ(mirror_settings_get_data(nullptr), "");
}

// The rows show the meaning of "use": 0 takes no proxy, 1 the server's own and 2 the global one.
// Row {1, 2} therefore gives "own.proxy" for the server and "global.proxy" for the failsafe
// server.
TEST_F(UpdateEngineConfig, ProxyChoicesAndServerTypes) {
  struct Row {
    int server_use, failsafe_use;
    const char *server_proxy, *failsafe_proxy;  // resolved addresses
    int type;
    u32 type_code;
  };
  const Row rows[] = {
      {0, 0, "", "", 0, UPDATE_SERVER_NORMAL},
      {1, 2, "own.proxy", "global.proxy", 1, UPDATE_SERVER_PRERELEASE},
      {2, 1, "global.proxy", "fs.proxy", 2, UPDATE_SERVER_DELAYED},
      {2, 0, "global.proxy", "", 7, UPDATE_SERVER_NORMAL},
  };
  CEProxy *global = snapshot<CEProxy>(kGlobalProxy);
  CEMirror *mirror = snapshot<CEMirror>(R"({"enabled": true, "pcu": ["x", "y"]})");
  for (const Row &row : rows) {
    // The two choices are joined into one number for the failure message, so 12 means server 1 and
    // failsafe 2.
    SCOPED_TRACE(row.server_use * 10 + row.failsafe_use);
    CEUpdate *update =
        snapshot<CEUpdate>(update_json(row.server_use, row.failsafe_use, row.type));
    // The records of the previous row are refilled here. In the last row the failsafe address must
    // be empty although the row before left "fs.proxy" in it, which proves that old text is
    // cleared.
    ASSERT_TRUE(Build(update, mirror, global));
    EXPECT_STREQ(run_->global_proxy.address, "global.proxy");
    EXPECT_EQ(run_->global_proxy.port, 8080u);
    EXPECT_STREQ(run_->global_proxy.password, "gp-pw");
    EXPECT_STREQ(run_->server_proxy.address, row.server_proxy);
    EXPECT_STREQ(failsafe_->proxy.address, row.failsafe_proxy);
    EXPECT_EQ(failsafe_->server_type, row.type_code);
    EXPECT_STREQ(run_->server, "http://upd.example/");
    EXPECT_STREQ(run_->user, "own");
    EXPECT_STREQ(run_->password, "ownpass");
    EXPECT_STREQ(failsafe_->url, "http://fs.example/");
    EXPECT_STREQ(failsafe_->user, "fs");
    EXPECT_STREQ(failsafe_->account_user, "account");
    EXPECT_STREQ(failsafe_->account_password, "accountpass");
    EXPECT_EQ(run_->minimal_update_interval, 3600u);
    EXPECT_EQ(run_->non_mirror_threshold, 7200u);
    // None set: the update client's default.
    EXPECT_EQ(run_->max_run_time, 0u);
    EXPECT_EQ(run_->mirror_enabled, 1u);
    EXPECT_STREQ(run_->pcu, "x,y");
    EXPECT_NE(std::string(run_->mirror_dir).find("/mirror"), std::string::npos);
    update->Unref();
  }
  global->Unref();
  mirror->Unref();
}

// With no update snapshot the builder skips fill_update, so the server fields and intervals keep
// their freshly allocated state while the mirror part is still filled.
TEST_F(UpdateEngineConfig, WithoutUpdateSettingsOnlyProxyAndMirror) {
  CEMirror *mirror = snapshot<CEMirror>(R"({"enabled": false, "pcu": ["x"]})");
  ASSERT_TRUE(Build(nullptr, mirror, nullptr));
  EXPECT_EQ(run_->size, 11944u);
  EXPECT_STREQ(run_->global_proxy.address, "");
  EXPECT_STREQ(run_->server, "");
  EXPECT_EQ(run_->minimal_update_interval, 0u);
  EXPECT_EQ(run_->mirror_enabled, 0u);
  EXPECT_STREQ(run_->pcu, "x");
  // Nothing in this build sets the server type, so the value comes from the allocation.
  EXPECT_EQ(failsafe_->server_type, UPDATE_SERVER_NORMAL);
  EXPECT_STREQ(failsafe_->url, "");
  // The suite did store account credentials, but only fill_update copies them, so they must not
  // appear here.
  EXPECT_STREQ(failsafe_->account_user, "");
  mirror->Unref();
}

// Each row breaks one value and keeps the rest valid, so the refusal can be traced to that value.
// The threshold row uses 2^32, one more than the highest accepted number.
TEST_F(UpdateEngineConfig, RefusedValuesFailTheBuild) {
  // Rows about other values need both intervals valid, because the chain in fill_update would
  // otherwise stop at the interval and never reach the value under test.
  const std::string ok_intervals =
      R"("minimal_update_interval": 0, "treshold_value_for_non_mirrors_updates": 0)";
  struct Row {
    const char *name;
    std::string update;
    std::string mirror;
  };
  const Row rows[] = {
      {"interval missing", update_json(0, 0, 0, R"("treshold_value_for_non_mirrors_updates": 0)"),
       R"({"enabled": true})"},
      {"interval negative",
       update_json(0, 0, 0,
                   R"("minimal_update_interval": -1, "treshold_value_for_non_mirrors_updates": 0)"),
       R"({"enabled": true})"},
      {"threshold past 32 bits",
       update_json(0, 0, 0,
                   R"("minimal_update_interval": 0,
                      "treshold_value_for_non_mirrors_updates": 4294967296)"),
       R"({"enabled": true})"},
      {"interval a text",
       update_json(0, 0, 0,
                   R"("minimal_update_interval": "1", "treshold_value_for_non_mirrors_updates": 0)"),
       R"({"enabled": true})"},
      {"run time past the client's highest",
       update_json(0, 0, 0, ok_intervals + R"(, "max_run_time": 604801)"), R"({"enabled": true})"},
      {"run time a text", update_json(0, 0, 0, ok_intervals + R"(, "max_run_time": "60")"),
       R"({"enabled": true})"},
      {"server too long for its field",
       update_json(0, 0, 0, ok_intervals, "http://" + std::string(1020, 'h') + "/"),
       R"({"enabled": true})"},
      {"mirror switch missing", update_json(0, 0, 0, ok_intervals), R"({"pcu": []})"},
      {"mirror switch an integer", update_json(0, 0, 0, ok_intervals), R"({"enabled": 1})"},
      {"component list too long", update_json(0, 0, 0, ok_intervals),
       R"({"enabled": true, "pcu": [")" + std::string(8192, 'p') + R"("]})"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CEUpdate *update = snapshot<CEUpdate>(row.update);
    CEMirror *mirror = snapshot<CEMirror>(row.mirror);
    // The mirror rows come with valid update settings, so their builds get past fill_update and
    // the global proxy and fail only in fill_mirror.
    EXPECT_FALSE(Build(update, mirror, nullptr));
    EXPECT_EQ(qor_lasterr_code(), QOR_E_INVALID_ARG);
    update->Unref();
    mirror->Unref();
  }
  // A global proxy address too long for the record's field.
  CEProxy *long_proxy = snapshot<CEProxy>(proxy_node(1, std::string(64, 'a'), 80, ""));
  // Without update and mirror snapshots only the global proxy can refuse the build. Its address of
  // 64 characters leaves no room for the terminating zero in a field of 64 bytes or fewer.
  EXPECT_FALSE(Build(nullptr, nullptr, long_proxy));
  long_proxy->Unref();
}

// The observers over the in-memory configuration engine with an engine
// instance: the first snapshots and every change reach it.
class UpdateEngineConfigObservers : public UpdateEngineConfig {
 protected:
  // The configuration tree and the engine instance must exist before the observers attach: the
  // first snapshots are read from the tree, and applying does nothing while ug_zorvs_scanner is
  // null.
  void SetUp() override {
    fake_engine::Reset(parse(R"({"daemon": {"settings": {
        "update": )" + update_json(1, 2) + R"(,
        "mirror": {"enabled": true, "pcu": ["m1", "m2"]},
        "proxy": )" + kGlobalProxy + "}}}"));
    rpc_daemon_create("TROV", nullptr, nullptr);
    saved_ = ug_zorvs_scanner;
    instance_ = new _t_zorvs_scanner_;
    instance_->created = 1;
    ug_zorvs_scanner = instance_;
    // The proxy and mirror observers attach while no update snapshot exists, so their first
    // records lack the update part. The update observer comes last, when the other two snapshots
    // are available.
    ce_proxy_attach();
    ce_mirror_attach();
    ce_update_attach();
  }
  // The observers go first, so no handler can run against the instance once it is deleted. The
  // base TearDown is called by hand because this override replaces it, and it frees the fixture's
  // records.
  void TearDown() override {
    ce_update_release();
    ce_mirror_release();
    ce_proxy_release();
    ug_zorvs_scanner = saved_;
    delete instance_;
    rpc_api_destroy();
    UpdateEngineConfig::TearDown();
  }
  void Write(const char *path, const std::string &json) {
    // The "o" format hands the parsed value's reference over to the packed object, so it is not
    // released separately. Only the reply is.
    json_decref(rpc_api_screen_values_set(json_pack("{s:o}", path, parse(json)), 0));
  }
  std::string ProxyHost() {
    // The proxy is read through a local copy object, so the host is returned as a string of its
    // own that outlives it.
    EngineProxyCopy proxy(instance_);
    return proxy.get().host;
  }

  _t_zorvs_scanner_ *saved_ = nullptr;
  _t_zorvs_scanner_ *instance_ = nullptr;
};

TEST_F(UpdateEngineConfigObservers, SnapshotsAndChangesReachTheEngine) {
  // No setting has been written yet: these values arrived through the first snapshots alone.
  EXPECT_STREQ(engine_update_section(instance_)->server, "http://upd.example/");
  EXPECT_STREQ(engine_update_section(instance_)->mirror_text, "m1,m2");
  EXPECT_EQ(static_cast<u32>(engine_update_section(instance_)->mirror_flag), 1u);
  EXPECT_EQ(ProxyHost(), "own.proxy");  // the server's own proxy
  EXPECT_STREQ(engine_failsafe_section(instance_)->proxy_host, "global.proxy");
  EXPECT_EQ(instance_->minimal_update_interval, 3600u);

  // A proxy change alone: both records again, with the current update and
  // mirror settings.
  Write("daemon.settings.update.server.proxy.use", "2");
  // Only the server's choice changed, from 1 to 2, so its proxy moves from its own address to the
  // global one.
  EXPECT_EQ(ProxyHost(), "global.proxy");
  Write("daemon.settings.proxy.server.address", R"("other.proxy")");
  // Both servers now use the global proxy, so one change of its address must show in both
  // sections.
  EXPECT_EQ(ProxyHost(), "other.proxy");
  EXPECT_STREQ(engine_failsafe_section(instance_)->proxy_host, "other.proxy");
  // The proxy handler builds fresh records, so the component list survives only because the
  // current mirror snapshot is passed along.
  EXPECT_STREQ(engine_update_section(instance_)->mirror_text, "m1,m2");

  Write("daemon.settings.mirror.pcu", R"(["n"])");
  EXPECT_STREQ(engine_update_section(instance_)->mirror_text, "n");
  Write("daemon.settings.update.server_type", "1");
  EXPECT_EQ(instance_->settings.update_channel, UPDATE_SERVER_PRERELEASE);

  // A refused value: event 0x151000C6, the engine keeps what it had.
  event_records::Capture events;
  // The capture begins just before this write, so it counts only this event. The value -5 fails
  // the range check, the engine is not called and its interval stays at 3600.
  Write("daemon.settings.update.minimal_update_interval", "-5");
  EXPECT_EQ(instance_->minimal_update_interval, 3600u);
  EXPECT_EQ(events.Count(0x151000C6), 1);
}

}  // namespace
