// The scheduler's last runs in the settings store: element 0 carries the
// last check, every other element one task's last run.
#include <algorithm>
#include <cerrno>
#include <set>

#include "daemon/tasks/sched_last_runs.h"
#include "daemon/tasks/scheduler.h"
#include "ipc/config_rpc.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr u32 kSaveFailedEvent = 0x15100166;

}  // namespace

void sched_last_runs_apply(json_t *stored, const SchedLastRunSink &sink) {
  size_t index;
  json_t *element;
  json_array_foreach(stored, index, element) {
    json_int_t id = 0, time = 0;
    // Elements without both members, or with an id beyond 32 bits, are
    // not ours.
    if (json_unpack(element, "{s:I, s:I}", "task_id", &id, "time", &time) != 0) continue;
    if (id < INT32_MIN || id > UINT32_MAX) continue;
    sink(static_cast<u32>(id), static_cast<i64>(time));
  }
}

void Scheduler::SaveLastRuns() {
  json_t *runs = json_array();
  json_array_append_new(runs, json_pack("{s:i, s:I}", "task_id", 0, "time",
                                        static_cast<json_int_t>(last_check_.load())));
  for (const auto &entry : entries_)
    json_array_append_new(runs, json_pack("{s:i, s:I}", "task_id", entry->task.task_id, "time",
                                          static_cast<json_int_t>(entry->last_run.load())));
  json_t *error = rpc_api_screen_values_set(json_pack("{s:o}", SCHEDULER_LAST_RUN_PATH, runs), 0);
  if (!error) return;
  char *text = json_dumps(error, JSON_ENCODE_ANY | JSON_COMPACT);
  EventLogArg reason("Reason", text ? text : "");
  EventLogArg param("Param", SCHEDULER_LAST_RUN_PATH);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSaveFailedEvent, &reason, &param);
  free(text);
  json_decref(error);
}

void Scheduler::LoadLastRuns() {
  json_t *values = rpc_api_screen_values_get(json_pack("[s]", SCHEDULER_LAST_RUN_PATH), 0);
  if (!values) scheduler_settings_unreadable(SCHEDULER_LAST_RUN_PATH, EIO);
  // A path never written holds no last runs. Of an id saved twice (two
  // tasks with one id) the first element is the first task's.
  std::set<u32> seen;
  const i64 now = Now();
  sched_last_runs_apply(json_object_get(values, SCHEDULER_LAST_RUN_PATH),
                        [this, &seen, now](u32 task_id, i64 time) {
                          if (!seen.insert(task_id).second) return;
                          // A run stored as later than now (a clock set
                          // back, a value written by hand) counts as now,
                          // so the task is not held off until then.
                          time = std::min(time, now);
                          if (task_id == 0) {
                            last_check_.store(time);
                          } else if (SchedTaskEntry *entry = Find(task_id)) {
                            entry->last_run.store(time);
                          }
                        });
  json_decref(values);
  if (last_check_.load() == 0) last_check_.store(Now());
}
