// The database module's slot against the scripted kind-23 companion whose
// reported version changes, and the instances that hold a reference to it.
#include "engine/host/engine_db.h"

#include <gtest/gtest.h>

#include "engine/host/instance_testutil.h"

namespace {

using instance_test::KindModules;
using instance_test::kModules;

class EngineDatabase : public KindModules {};

TEST_F(EngineDatabase, ReloadsOnlyWhenTheModuleReportsAHigherVersion) {
  EXPECT_TRUE(engine_db_update_available());  // nothing in use
  kind(23).version = 3;
  ASSERT_EQ(engine_db_reload(kModules, api_callback), 0u);
  const u64 first = engine_db_handle();
  EXPECT_EQ(HandleKind(first), 23u);
  EXPECT_FALSE(engine_db_update_available());
  EXPECT_EQ(engine_db_reload(kModules, api_callback), 0u);
  EXPECT_EQ(engine_db_handle(), first);

  kind(23).version = 2;  // an older file changes nothing
  EXPECT_FALSE(engine_db_update_available());

  kind(23).version = 4;
  EXPECT_TRUE(engine_db_update_available());
  EngineContext *before = engine_db_context_acquire();
  ASSERT_EQ(engine_db_reload(kModules, api_callback), 0u);
  EXPECT_NE(engine_db_handle(), first);
  EXPECT_EQ(kind(23).handovers, 1u);
  EXPECT_EQ(reinterpret_cast<u64>(kind(23).last_handover), first);
  EXPECT_FALSE(engine_db_update_available());
  // The replaced module is closing; its last user still has it mapped.
  EXPECT_EQ(engine_context_acquire(before), nullptr);
  EXPECT_NE(before->iface, nullptr);
  engine_context_release(before);

  engine_db_context_retire();
  EXPECT_EQ(engine_db_context_acquire(), nullptr);
  EXPECT_EQ(engine_db_handle(), 0u);
}

TEST_F(EngineDatabase, AnUnknownVersionInUseCountsAsOlder) {
  kind(23).version = 0;
  ASSERT_EQ(engine_db_reload(kModules, api_callback), 0u);
  ASSERT_NE(engine_db_handle(), 0u);
  EXPECT_TRUE(engine_db_update_available());
}

TEST_F(EngineDatabase, AFailingModuleLeavesTheSlotAsItWas) {
  kind(23).open_result = 6002;
  EXPECT_EQ(engine_db_reload(kModules, api_callback), 6002u);
  EXPECT_EQ(engine_db_context_acquire(), nullptr);
  EXPECT_EQ(engine_db_reload("/nonexistent-module-dir/", api_callback), 6002u);
}

TEST_F(EngineDatabase, InstancesHoldTheProcessWideModule) {
  kind(23).version = 1;
  _t_zorvs_scanner_ *instance = Create(kEngineBitDatabase | kEngineBitTranslator);
  ASSERT_EQ(engine_reload_modules(instance), 0);
  EXPECT_EQ(instance->loaded_kinds, kEngineBitDatabase | kEngineBitTranslator);
  EXPECT_EQ(instance->handles[kEngineKindDatabase - 1], engine_db_handle());
  EngineModuleInfo row;
  ASSERT_EQ(engine_module_info_get(instance, 22, &row), 0);
  EXPECT_STREQ(row.name, "dblite");

  // A reload picks up a newer module file and hands the old handle over.
  const u64 first = engine_db_handle();
  kind(23).version = 2;
  EXPECT_EQ(engine_reload_modules(instance), 0);
  EXPECT_NE(engine_db_handle(), first);
  EXPECT_EQ(instance->handles[kEngineKindDatabase - 1], engine_db_handle());
  EXPECT_EQ(reinterpret_cast<u64>(kind(23).last_handover), first);

  engine_instance_destroy(instance);
  EXPECT_EQ(engine_db_context_acquire(), nullptr);
}

}  // namespace
