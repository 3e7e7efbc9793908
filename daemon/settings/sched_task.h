// The scheduler's task records and the scan arguments of an on-demand scan
// task, read from their JSON objects in the settings.
#pragma once

#include "daemon/settings/json_record.h"

struct btree;

// Scan arguments; also built from values when a scan is started on behalf
// of the management server.
class JsonUscanArgs : public JsonClass {
 public:
  JsonUscanArgs();
  // The JSON object of these values ("sscan_priority" 0), then SetJson.
  JsonUscanArgs(int readonly, const char *profile, const char **targets, int target_count,
                const char **excludes, int exclude_count, const char *log_user,
                int shutdown_after_scan, int shutdown_after_scan_locked);
  ~JsonUscanArgs() override;

  i32 readonly = 0;
  const char *profile = nullptr;
  JsonStringArray targets;
  btree *excludes;  // the exclude texts ordered by strcmp, owning nothing
  const char *log_user = nullptr;
  i32 shutdown_after_scan = 0;
  i32 shutdown_after_scan_locked = 0;
  i32 sscan_priority = 0;

 protected:
  bool FromJson(json_t *v) override;
};

// One task of the scheduler's task list.
class JsonSchedTask : public JsonClass {
 public:
  i32 task_id = 0;
  JsonLocalizedString name;
  i32 date_type = 0;  // 6: userdef holds a schedule expression
  i32 event_type = 0;
  i32 enabled = 0;
  i32 do_not_run_on_battery = 0;
  i64 settings_time = 0;
  i32 day_of_week = 0;
  const char *userdef = nullptr;
  i32 failstart_type = 0;
  i64 failstart = 0;
  i32 max_defer = 0;
  i32 action_type = 0;
  const char *usercmd_args = nullptr;
  JsonUscanArgs uscan_args;
  const char *machine_uuid = nullptr;
  const char *command_uuid = nullptr;
  i32 zal_plugin_id = 0;

 protected:
  bool FromJson(json_t *v) override;
};
