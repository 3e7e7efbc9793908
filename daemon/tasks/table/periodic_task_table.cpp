// The periodic-task table.
#include "daemon/tasks/table/periodic_task_table.h"

#include "daemon/config/runtime_flags.h"
#include "daemon/core/presentation_mode.h"
#include "daemon/logs/debug_disklog.h"
#include "daemon/stats/reports.h"
#include "daemon/stats/statistics.h"
#include "daemon/stats/support_form.h"
#include "daemon/tasks/module_reload.h"
#include "daemon/onaccess/rename_tracking.h"
#include "daemon/tasks/cpu_count.h"
#include "daemon/tasks/table/appliance_check.h"
#include "daemon/tasks/table/scheduler_state.h"
#include "platform/components.h"
#include "platform/install_type.h"

// Also works with no install type selected: the type-based conditions then come out false and only
// the runtime flag can still be true.
PeriodicTaskConditions periodic_task_conditions() {
  PeriodicTaskConditions conditions;
  conditions.has_antivirus = itype_has_antivirus(1) != 0;
  // The null test must come first, since zorvs_itype may be unset here.
  conditions.support_form = zorvs_itype && zorvs_itype->support_form_enabled;
  conditions.presentation_mode =
      runtime_settings_get_bool("features.presentation_mode.enabled", false);
  conditions.appliance_updates = itype_is_appliance(1) != 0;
  return conditions;
}

// The test's kFullTable repeats these rows in the same order, so change both together.
std::vector<PeriodicTaskRow> periodic_task_table(const PeriodicTaskConditions &conditions) {
  std::vector<PeriodicTaskRow> rows;
  // With equal periods of 5, first delays of 3, 4, 5 and 6 minutes keep these four tasks in
  // different minutes.
  rows.push_back({disk_debug_write, 5, 3});
  rows.push_back({reload_av_modules, 5, 4});
  if (conditions.has_antivirus) rows.push_back({statistics_saveclr, 5, 5});
  rows.push_back({scheduler_state_save, 5, 6});
  rows.push_back({status_save, 60, 60});
  rows.push_back({rename_clean, 10, 10});
  // Zero delay means the first pass later than registration, not one in the same second.
  rows.push_back({cpu_count_refresh, 5, 0});
  if (conditions.support_form) rows.push_back({send_suppform, 60, 60});
  if (conditions.presentation_mode) rows.push_back({presentation_mode_update, 1, 0});
  // With passes every 10 seconds, the first request leaves at 1030 seconds, just past 17 minutes
  // (1020).
  if (conditions.appliance_updates) rows.push_back({appliance_check_request_send, 240, 17});
  return rows;
}
