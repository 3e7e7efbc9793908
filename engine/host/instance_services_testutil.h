// A fixture with one started engine instance of the test module directory
// and a way to run test code inside a module operation of it, so that
// service calls come from where a module makes them.
#pragma once

#include <functional>

#include "engine/host/engine_operations.h"
#include "engine/host/instance_testutil.h"
#include "engine/services/service_test_util.h"

namespace instance_test {

class ScannerInstance : public KindModules {
 protected:
  void SetUp() override {
    KindModules::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    instance_ = Create(kEngineBitScanner);
    ASSERT_NE(instance_, nullptr);
    ASSERT_EQ(engine_reload_modules(instance_), 0);
    delivery_ = &kinds_->delivery;
  }
  void TearDown() override {
    engine_instance_destroy(instance_);
    KindModules::TearDown();
  }

  // Runs fn on this thread inside operation 13001 of the scanner kind.
  void InModule(const std::function<void()> &fn) {
    ASSERT_EQ(engine_scanner_call(instance_, engine_op_13001, reinterpret_cast<void *>(run),
                                  const_cast<std::function<void()> *>(&fn), nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
  }

  _t_zorvs_scanner_ *instance_ = nullptr;
  TestDeliveryScript *delivery_ = nullptr;

 private:
  static void run(void *fn) { (*static_cast<std::function<void()> *>(fn))(); }
};

}  // namespace instance_test
