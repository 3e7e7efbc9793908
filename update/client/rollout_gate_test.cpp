// The roll-out gate over a written upd.ver with seeded draws and a fixed
// clock: the divisor shrinks with the whole hours since the last attempt,
// a passed deadline or a zero divisor opens the gate, and otherwise the
// draw lets about one client in P through.
#include "update/client/rollout_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ini_file.h"
#include "update/client/package_testutil.h"

namespace {

constexpr i64 kNow = 1800000000;  // 2027
constexpr i64 kHour = 3600;
constexpr int kDraws = 4000;

struct Row {
  const char *name;
  const char *prob;   // none: key missing
  const char *delay;  // none: key missing
  i64 reference;      // last attempt, -1 unknown
  u32 effective;      // the divisor the draw uses; 0: always open
};

const std::string kFuture = std::to_string(kNow + 86400);

const Row kRows[] = {
    {"P 1", "1", kFuture.c_str(), -1, 1},
    {"P 10, five hours ago", "10", kFuture.c_str(), kNow - 5 * kHour, 2},
    {"P 10, twenty hours ago", "10", kFuture.c_str(), kNow - 20 * kHour, 0},
    {"P 1000, deadline passed", "1000", "1700000000", -1, 0},
    {"P 1000, no deadline", "1000", nullptr, -1, 0},
    {"no P", nullptr, kFuture.c_str(), -1, 0},
    {"P 10, unknown last attempt", "10", kFuture.c_str(), -1, 10},
    {"P 4, thirty minutes ago", "4", kFuture.c_str(), kNow - kHour / 2, 4},
    {"P 4, last attempt in the future", "4", kFuture.c_str(), kNow + 10 * kHour, 4},
    {"deadline beyond 2038", "3", "4000000000", -1, 3},
    {"P beyond the int range", "3000000000", kFuture.c_str(), -1, 3000000000u},
};

TEST(UpdateGate, DivisorDeadlineAndDraw) {
  update_test::TempDir dir;
  const std::string ver = dir.file("upd.ver");
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    std::string text = "[SETUP]\n";
    if (row.prob) text += std::string("UpdateProb=") + row.prob + "\n";
    if (row.delay) text += std::string("UpdateMaxDelay=") + row.delay + "\n";
    update_test::write_text(ver, text);
    IniFileCacheRemove(ver.c_str());

    UpdateRandom random(7), replay(7);
    int open = 0;
    for (int i = 0; i < kDraws; ++i) {
      const bool expected =
          row.effective == 0 || static_cast<u64>(replay.Next()) * row.effective <= 2147483647u;
      const bool got = upd_gate_update(ver.c_str(), row.reference, &random, kNow);
      ASSERT_EQ(got, expected) << "draw " << i;
      open += got;
    }
    if (row.effective > 0) {
      const double expected_share = 1.0 / row.effective;
      EXPECT_NEAR(static_cast<double>(open) / kDraws, expected_share, 0.03);
    }
  }
  IniFileCacheRemove(ver.c_str());
}

TEST(UpdateGate, EachGateReadsItsOwnKeys) {
  update_test::TempDir dir;
  const std::string ver = dir.file("upd.ver");
  const std::string future = std::to_string(kNow + 86400);
  update_test::write_text(ver, "[SETUP]\nUpdateProb=0\nCompUpgradeProb=2147483647\n"
                               "CompUpgradeMaxDelay=" + future +
                               "\n[PRELIMINARY]\nUpdateProb=2147483647\nUpdateMaxDelay=" +
                               future + "\n");
  UpdateRandom random(1);
  int component = 0, preliminary = 0;
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(upd_gate_update(ver.c_str(), -1, &random, kNow));
    component += upd_gate_component_upgrade(ver.c_str(), -1, &random, kNow);
    preliminary += upd_gate_preliminary(ver.c_str(), -1, &random, kNow);
  }
  EXPECT_LE(component, 1);
  EXPECT_LE(preliminary, 1);
  IniFileCacheRemove(ver.c_str());
}

}  // namespace
