// Operation wrappers called from many threads while another thread reloads
// the kinds: every call reaches a mapped image (run under ThreadSanitizer
// as well as under the address sanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/host/engine_operations.h"
#include "engine/host/instance_testutil.h"

namespace {

using instance_test::KindModules;

class InstanceThreads : public KindModules {};

TEST_F(InstanceThreads, CallsDuringReloadsReachOnlyLoadedImages) {
  _t_zorvs_scanner_ *instance = Create(kEngineBitScanner | kEngineBitConfeng2);
  ASSERT_EQ(engine_reload_modules(instance), 0);
  kind(2).info_build = 2;
  kind(38).info_build = 38;

  std::atomic<bool> stop{false};
  std::atomic<u32> failures{0}, calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      while (!stop) {
        const u32 kind = t % 2 ? 38 : 2;
        const u16 *text = nullptr;
        u32 build = 0, date = 0;
        const u32 rc = engine_kind_call(instance, kind, engine_op_3024, kind, &text, nullptr,
                                        &build, &date, nullptr, nullptr);
        if (rc != 0 || build != kind) ++failures;
        ++calls;
      }
    });
  }
  for (int round = 0; round < 10; ++round) EXPECT_EQ(engine_reload_modules(instance), 0);
  stop = true;
  for (std::thread &t : callers) t.join();
  EXPECT_EQ(failures, 0u);
  EXPECT_GT(calls, 0u);
  engine_instance_destroy(instance);
}

}  // namespace
