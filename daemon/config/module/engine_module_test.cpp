// Observers and the observer registry over our configuration-engine module,
// loaded through the process's module wrapper from the build tree's product
// module directory, with its settings in a private install root.
#include "daemon/config/module/engine_module.h"

#include <gtest/gtest.h>

#include <vector>

#include "daemon/config/ce_engine.h"
#include "daemon/config/ce_observer.h"
#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/event_records.h"
#include "daemon/stats/security_status.h"
#include "daemon/observers/ce_general.h"
#include "daemon/observers/ce_registry.h"
#include "engine/host/engine_instance.h"
#include "engine/modules/confeng_wrapper.h"
#include "ipc/config_rpc.h"
#include "platform/install_type.h"

namespace {

class Counted : public CEJsonPathObserver {
 public:
  explicit Counted(const char *path)
      : CEJsonPathObserver(path),
        n(json_integer_value(json_object_get(Value(), "num_thrd_fast"))) {}
  const json_int_t n;
};

struct Call {
  json_int_t now;
  json_int_t before;
};

void set_value(const char *path, json_t *value) {
  json_t *error = rpc_api_screen_values_set(json_pack("{s:o}", path, value), 0);
  EXPECT_EQ(error, nullptr);
  json_decref(error);
}

int record(void *user, Counted *now, Counted *before) {
  auto *calls = static_cast<std::vector<Call> *>(user);
  calls->push_back({now->n, before ? before->n : -1});
  // A write from the first callback reaches no watch: there is none yet.
  if (!before && calls->size() == 1)
    set_value("daemon.settings.general.num_thrd_fast", json_integer(now->n + 1));
  return 0;
}

class EngineModule : public testing::Test {
 protected:
  void SetUp() override {
    if (!settings_.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    set_value("daemon.settings.general.restricted_user", json_string("nobody"));
  }

  confeng_test::ModuleSettings settings_;
};

TEST_F(EngineModule, ObserverFollowsSetsAndOldReadersKeepTheirSnapshot) {
  std::vector<Call> calls;
  auto *observer = new CERefCounter<Counted>(kGeneralSettingsPath, record, &calls, true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].before, -1);
  const json_int_t first = calls[0].now;

  Counted *held = observer->Get();
  set_value("daemon.settings.general.num_thrd_fast", json_integer(first + 5));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].now, first + 5);
  EXPECT_EQ(calls[1].before, first);
  // The reader's snapshot is the one it took, until it lets go.
  EXPECT_EQ(held->n, first);
  EXPECT_TRUE(held->Unref());
  delete observer;

  // Without subscription nothing follows.
  auto *plain = new CERefCounter<Counted>(kGeneralSettingsPath, record, &calls, false);
  const size_t seen = calls.size();
  set_value("daemon.settings.general.num_thrd_fast", json_integer(first));
  EXPECT_EQ(calls.size(), seen);
  delete plain;
}

using EngineModuleDeathTest = EngineModule;

TEST_F(EngineModuleDeathTest, APathTheEngineLacksEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  event_records::print_on_stderr();
  EXPECT_EXIT(new CERefCounter<Counted>("daemon.settings.nothing_here", nullptr, nullptr, true),
              testing::ExitedWithCode(70), "event 0x1510017C");
}

TEST_F(EngineModule, RegistryWavesTeardownAndReload) {
  rpc_api_destroy();
  ce_engine_close();

  ce_config_attach(1, 1);
  json_t *flags = rpc_api_screen_values_get(json_pack("[s]", "runtime.settings.features"), 0);
  EXPECT_EQ(json_object_size(json_object_get(flags, "runtime.settings.features")), 19u);
  json_decref(flags);
  ce_config_deinit();

  ce_config_attach(1, 1);
  ce_config_init();
  ce_config_deinit();

  // The scanner's reload: the wave rebuilt on an engine instance that
  // holds the module.
  _t_zorvs_scanner_ *instance = nullptr;
  ASSERT_EQ(engine_module_open(38, &instance, settings_.Root().ModuleDir().c_str()), 0u);
  ce_config_attach(1, 1);
  ce_config_reload(instance, 0);
  ASSERT_NE(ce_general, nullptr);
  const u32 before = security_status_update_count();
  set_value("daemon.settings.general.num_thrd_fast", json_integer(7));
  EXPECT_EQ(security_status_update_count(), before + 1);
  CEGeneral *g = ce_general->Get();
  EXPECT_EQ(g->num_thrd_fast, 7u);
  g->Unref();
  const char dump[] = R"({"daemon.settings.general.num_thrd_fast": 3})";
  EXPECT_EQ(confeng_import_and_notify(dump, sizeof dump - 1, 4), 0);
  EXPECT_EQ(security_status_update_count(), before + 2);
  g = ce_general->Get();
  EXPECT_EQ(g->num_thrd_fast, 3u);
  g->Unref();
  ce_config_deinit();
  // The wrapper goes back to the module directory before the instance goes.
  confeng_module_create(settings_.Root().ModuleDir().c_str(), nullptr);
  engine_instance_destroy(instance);
  ASSERT_EQ(ce_engine_open(0), 0);
  rpc_daemon_create(zorvs_itype->ce_product, nullptr, nullptr);
}

}  // namespace
