// The rollback settings' two values as the configuration gives them, and
// the writer without a scanner engine.
#include "daemon/update/rollback_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The large count is 2^32 + 2, so the cast to 32 bits leaves 2. An integer 3 for "enabled" reads
// as true and 0 as false, while a text is refused.
TEST(RollbackSettings, TheTwoValues) {
  struct Row {
    const char *json;
    bool read;
    bool enabled;
    u32 snapshots;
  };
  const Row rows[] = {
      {R"({"enabled": true, "num_snapshots": 2})", true, true, 2},
      {R"({"enabled": false, "num_snapshots": 5})", true, false, 5},
      {R"({"enabled": 0, "num_snapshots": 1})", true, false, 1},
      {R"({"enabled": 3, "num_snapshots": 1})", true, true, 1},
      {R"({"enabled": true, "num_snapshots": 4294967298})", true, true, 2},
      {R"({"enabled": "yes", "num_snapshots": 1})", false, false, 0},
      {R"({"enabled": true})", false, false, 0},
      {R"({"num_snapshots": 1})", false, false, 0},
      {R"([1, 2])", false, false, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.json);
    json_error_t error;
    json_t *value = json_loads(row.json, 0, &error);
    bool enabled = false;
    u32 snapshots = 0;
    EXPECT_EQ(rollback_settings_read(value, &enabled, &snapshots), row.read);
    // A refused value leaves the outputs unwritten, so they are compared only for rows that read.
    if (row.read) {
      EXPECT_EQ(enabled, row.enabled);
      EXPECT_EQ(snapshots, row.snapshots);
    }
    json_decref(value);
  }
  // No test here creates an engine, so the writer returns at its first check, before any settings
  // are loaded or saved.
  EXPECT_FALSE(update_backup_settings_write(true, 2)) << "no scanner engine";
}

}  // namespace
