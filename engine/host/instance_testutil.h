// The signed test module directory whose loader opens the scripted test
// companion for every kind, and a fixture that reaches the script.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/host/engine_db.h"
#include "engine/host/engine_instance.h"
#include "engine/host/testkinds/test_kinds.h"
#include "platform/eapi.h"

namespace instance_test {

constexpr char kModules[] = ENGINE_TEST_KIND_MODULES;

class KindModules : public testing::Test {
 protected:
  void SetUp() override {
    setenv("MODMAPDIR", ENGINE_TEST_MODMAPDIR, 1);
    if (access((std::string(kModules) + "zm000_64.dat").c_str(), R_OK) != 0) {
      GTEST_SKIP() << "no signed test module directory: " << ENGINE_TEST_UNSIGNED_REASON;
    }
    // The loader images open this same file, so the script is shared.
    library_ = dlopen((std::string(kModules) + "testkinds.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    auto control = reinterpret_cast<TestKinds *(*)()>(dlsym(library_, "test_kinds_control"));
    reset_ = reinterpret_cast<void (*)()>(dlsym(library_, "test_kinds_reset"));
    handle_of_ = reinterpret_cast<bool (*)(void *, uint32_t *, uint32_t *)>(
        dlsym(library_, "test_kinds_handle"));
    ASSERT_TRUE(control && reset_ && handle_of_);
    kinds_ = control();
    reset_();
    zorvs_get_upd_groups_to_initialize = nullptr;
  }

  void TearDown() override {
    engine_db_context_retire();
    if (library_) dlclose(library_);
  }

  TestKindScript &kind(u32 k) { return kinds_->kinds[k]; }

  // The kind a handle was opened for; 0 for none of the companion's.
  u32 HandleKind(u64 handle) {
    uint32_t k = 0, version = 0;
    return handle_of_(reinterpret_cast<void *>(handle), &k, &version) ? k : 0;
  }

  // An instance of the test directory asking for the kinds of mask, not
  // started yet.
  static _t_zorvs_scanner_ *Create(u32 mask, const std::string &dir = kModules) {
    EngineInitParams *params = engine_init_params_create();
    snprintf(params->dirs[0], sizeof params->dirs[0], "%s", dir.c_str());
    _t_zorvs_scanner_ *instance = engine_instance_create_default(params, mask);
    engine_init_params_free(params);
    return instance;
  }

  void *library_ = nullptr;
  TestKinds *kinds_ = nullptr;
  void (*reset_)() = nullptr;
  bool (*handle_of_)(void *, uint32_t *, uint32_t *) = nullptr;
};

}  // namespace instance_test
