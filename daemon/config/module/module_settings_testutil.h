// Test support: our configuration-engine module, from the build's signed
// product modules, opened as this process's settings engine with the
// daemon's configuration RPC object over it. Tests that include it carry
// the CONFENG_TEST_* definitions of modules/confeng/confeng_testutil.h.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <string>

#include "daemon/config/ce_engine.h"
#include "daemon/config/module/engine_module.h"
#include "engine/modules/confeng_wrapper.h"
#include "ipc/config_rpc.h"
#include "modules/confeng/confeng_testutil.h"
#include "platform/install_type.h"

namespace confeng_test {

class ModuleSettings {
 public:
  ModuleSettings() = default;
  ModuleSettings(const ModuleSettings &) = delete;
  ModuleSettings &operator=(const ModuleSettings &) = delete;
  ~ModuleSettings() { Close(); }

  // Opens the engine under the install type given (TROV by default); false
  // when the build could not sign its modules, and the test skips.
  bool Open(install_type *type = itype_record_by_type(ITYPE_TROV)) {
    if (!product_modules_ready()) return false;
    saved_itype_ = zorvs_itype;
    zorvs_itype = type;
    confeng_module_create(root_.ModuleDir().c_str(), nullptr);
    ce_engine_use_module();
    // Nothing here may create an account on the machine.
    EXPECT_EQ(ce_engine_open(1), 0);
    rpc_daemon_create(zorvs_itype->ce_product, nullptr, nullptr);
    open_ = true;
    return true;
  }

  // Drops the RPC object and the engine and restores the install type.
  void Close() {
    if (!open_) return;
    open_ = false;
    rpc_api_destroy();
    ce_engine_close();
    ce_engine_install(nullptr);
    confeng_module_release();
    zorvs_itype = saved_itype_;
  }

  bool IsOpen() const { return open_; }
  const InstallRoot &Root() const { return root_; }

 private:
  InstallRoot root_;
  install_type *saved_itype_ = nullptr;
  bool open_ = false;
};

// The engine's value at path as compact JSON text; "none" when absent.
inline std::string value_of(const char *path) {
  json_t *got = rpc_api_screen_values_get(json_pack("[s]", path), 0);
  json_t *value = json_object_get(got, path);
  char *text = value ? json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
  const std::string out = text ? text : "none";
  free(text);
  json_decref(got);
  return out;
}

// json in the compact form value_of gives, its members in their order.
inline std::string compact(const std::string &json) {
  json_t *v = json_loads(json.c_str(), 0, nullptr);
  char *text = json_dumps(v, JSON_COMPACT | JSON_PRESERVE_ORDER);
  const std::string out = text;
  free(text);
  json_decref(v);
  return out;
}

}  // namespace confeng_test
