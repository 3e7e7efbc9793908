// The table of the scanner's periodic housekeeping tasks: which tasks the
// periodic-tasks thread registers, in which order, with which period and
// first delay, and under which conditions of the installation.
#pragma once

#include <vector>

#include "daemon/tasks/periodic_tasks.h"
#include "platform/types.h"

// The conditions of the table's optional rows, read once when the thread
// starts: a row left out then stays out until the scanner starts again.
struct PeriodicTaskConditions {
  bool has_antivirus;      // the install type includes the scanner
  bool support_form;       // the install type sends support forms
  bool presentation_mode;  // runtime flag "features.presentation_mode.enabled"
  bool appliance_updates;  // appliance or system updates are offered
};

struct PeriodicTaskRow {
  periodic_task_fn fn;
  i32 period_minutes;
  i32 first_minutes;
};

// From the selected install type and the runtime flags (whose observer
// must exist).
PeriodicTaskConditions periodic_task_conditions();
// The rows to register under conditions, in registration order, which is
// also the order in which due tasks run within one pass.
std::vector<PeriodicTaskRow> periodic_task_table(const PeriodicTaskConditions &conditions);
