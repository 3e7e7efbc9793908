// The periodic-task table: its rows under each condition, the conditions an
// installation gives, and the schedule the registered table runs.
#include "daemon/tasks/table/periodic_task_table.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/presentation_mode.h"
#include "daemon/logs/debug_disklog.h"
#include "daemon/stats/reports.h"
#include "daemon/stats/statistics.h"
#include "daemon/stats/support_form.h"
#include "daemon/observers/daemon_self.h"
#include "daemon/tasks/module_reload.h"
#include "daemon/onaccess/rename_tracking.h"
#include "daemon/tasks/cpu_count.h"
#include "daemon/tasks/table/appliance_check.h"
#include "daemon/tasks/table/scheduler_state.h"
#include "ipc/config_rpc.h"
#include "platform/install_type.h"

bool operator==(const PeriodicTaskRow &a, const PeriodicTaskRow &b) {
  return a.fn == b.fn && a.period_minutes == b.period_minutes &&
         a.first_minutes == b.first_minutes;
}

namespace {

// Every row, in registration order, and the condition that keeps it out
// when false (-1: always there).
struct ExpectedRow {
  PeriodicTaskRow row;
  int condition;
};
enum { kAntivirus, kSupportForm, kPresentation, kAppliance, kConditions };
const ExpectedRow kFullTable[] = {
    {{disk_debug_write, 5, 3}, -1},
    {{reload_av_modules, 5, 4}, -1},
    {{statistics_saveclr, 5, 5}, kAntivirus},
    {{scheduler_state_save, 5, 6}, -1},
    {{status_save, 60, 60}, -1},
    {{rename_clean, 10, 10}, -1},
    {{cpu_count_refresh, 5, 0}, -1},
    {{send_suppform, 60, 60}, kSupportForm},
    {{presentation_mode_update, 1, 0}, kPresentation},
    {{appliance_check_request_send, 240, 17}, kAppliance},
};

PeriodicTaskConditions with(const bool (&on)[kConditions]) {
  return {on[kAntivirus], on[kSupportForm], on[kPresentation], on[kAppliance]};
}

TEST(PeriodicTaskTable, RowsInOrderUnderTheirConditions) {
  // All on, all off, and each condition alone off and alone on.
  std::vector<std::vector<bool>> cases = {{true, true, true, true}, {false, false, false, false}};
  for (int i = 0; i < kConditions; ++i) {
    std::vector<bool> off(kConditions, true), on(kConditions, false);
    off[i] = false;
    on[i] = true;
    cases.push_back(off);
    cases.push_back(on);
  }
  for (const std::vector<bool> &c : cases) {
    bool on[kConditions];
    std::string label;
    for (int i = 0; i < kConditions; ++i) {
      on[i] = c[i];
      label += c[i] ? '1' : '0';
    }
    SCOPED_TRACE(label);
    std::vector<PeriodicTaskRow> expected;
    for (const ExpectedRow &e : kFullTable)
      if (e.condition < 0 || on[e.condition]) expected.push_back(e.row);
    EXPECT_EQ(periodic_task_table(with(on)), expected);
  }
}

class Installation : public testing::Test {
 protected:
  void SetUp() override { saved_ = zorvs_itype; }
  void TearDown() override {
    ce_runtime_release();
    rpc_api_destroy();
    zorvs_itype = saved_;
  }
  // The runtime flags as a running scanner reads them, presentation mode
  // set as given.
  void Flags(bool presentation) {
    json_t *doc = json_pack("{s:{s:{s:{s:{s:b}}}}}", "runtime", "settings", "features",
                            "presentation_mode", "enabled", presentation);
    fake_engine::Reset(doc);
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_runtime_attach_nowatch();
  }
  install_type *saved_;
};

TEST_F(Installation, ConditionsComeFromTheInstallTypeAndTheRuntimeFlags) {
  install_type record = *itype_record_by_type(ITYPE_TROVA);
  struct Case {
    bool scanner, support_form, appliance_upg, system_upg, presentation;
    PeriodicTaskConditions expected;
  } cases[] = {
      {false, false, false, false, false, {false, false, false, false}},
      {true, true, true, false, true, {true, true, true, true}},
      {false, false, false, true, false, {false, false, false, true}},
  };
  for (const Case &c : cases) {
    record.scanner_enabled = c.scanner;
    record.support_form_enabled = c.support_form;
    record.appliance_upg_enabled = c.appliance_upg;
    record.appliance_sys_upg_enabled = c.system_upg;
    zorvs_itype = &record;
    Flags(c.presentation);
    const PeriodicTaskConditions got = periodic_task_conditions();
    EXPECT_EQ(got.has_antivirus, c.expected.has_antivirus);
    EXPECT_EQ(got.support_form, c.expected.support_form);
    EXPECT_EQ(got.presentation_mode, c.expected.presentation_mode);
    EXPECT_EQ(got.appliance_updates, c.expected.appliance_updates);
    ce_runtime_release();
    rpc_api_destroy();
  }
  // Without a selected install type only the runtime flag can hold.
  zorvs_itype = nullptr;
  Flags(true);
  const PeriodicTaskConditions got = periodic_task_conditions();
  EXPECT_FALSE(got.has_antivirus || got.support_form || got.appliance_updates);
  EXPECT_TRUE(got.presentation_mode);
}

// The full table registered at start, passed every 10 seconds with the
// real tasks: the processor count is refreshed at the first pass after
// registration, the appliance check goes out once, after 17 minutes.
TEST(PeriodicTaskTable, RegisteredTableRunsItsTasksOnTime) {
  const i64 start = 1700000000;
  PeriodicTaskList list;
  const bool all[kConditions] = {true, true, true, true};
  for (const PeriodicTaskRow &row : periodic_task_table(with(all)))
    list.Add(row.fn, row.period_minutes, row.first_minutes, start);
  ug_num_proc_onln = 0;
  list.RunDue(start, [] { return false; });
  EXPECT_EQ(ug_num_proc_onln, 0);
  list.RunDue(start + 10, [] { return false; });
  EXPECT_GT(ug_num_proc_onln, 0);

  const u32 sent_before = daemon_self_sent_count();
  for (i64 t = 20; t <= 17 * 60; t += 10) list.RunDue(start + t, [] { return false; });
  EXPECT_EQ(daemon_self_sent_count(), sent_before);
  for (i64 t = 17 * 60 + 10; t <= 60 * 60; t += 10) list.RunDue(start + t, [] { return false; });
  EXPECT_EQ(daemon_self_sent_count(), sent_before + 1);
  EXPECT_EQ(daemon_self_last_type(), 118u);
}

}  // namespace
