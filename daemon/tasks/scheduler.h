// The scheduler of the administrator's scheduled tasks: one reference-
// counted object built from "daemon.settings.scheduler.settings", replaced
// on every change, and shared by the threads that raise its events, check
// it, run its tasks on request and save its run state.
//
// A task is due by its trigger: an event, an interval, or a calendar time
// matched against local time. A due task with a deferral time is not run at
// once but queued and announced to the GUI clients, who may postpone it
// until its deadline (scheduler_deferral.cpp).
#pragma once

#include <jansson.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/settings/sched_task.h"
#include "schema/schedule/schedule_expr.h"
#include "schema/schedule/schedule_trigger.h"
#include "ipc/refobj.h"
#include "platform/types.h"

// Name and value pairs handed to a task's program.
using SchedulerEnvironment = std::vector<std::pair<std::string, std::string>>;

// Events a scheduler's tasks wait for. Scan results (6, 7) are served at
// once and never raised.
enum SchedulerEvent : int {
  SCHED_EVENT_SCANNER_START = 1,
  SCHED_EVENT_FIRST_START_OF_DAY = 2,
  SCHED_EVENT_MODULES_UPDATED = 4,
  SCHED_EVENT_GUI_CONNECTED = 5,
  SCHED_EVENT_COUNT = 16,
};

// The message id a rejected task is reported with.
constexpr u32 SCHED_TASK_REJECTED_REASON = 0x15100164;

// The operations a scheduler reaches its surroundings through.
struct SchedulerCallbacks {
  // A task of the settings the scheduler cannot use (possibly an unusable
  // record), with the reason's message id.
  void (*report_rejected)(const JsonSchedTask &task, u32 reason);
  // Runs the task's action; environment none for a scheduled run.
  void (*run_action)(const JsonSchedTask &task, const SchedulerEnvironment *environment,
                     const char *external_command_user);
  // Tells the GUI clients about a deferral.
  void (*send_deferral_notice)(u32 deferral_id, u32 task_id, i64 answer, i64 deadline);
  // The deferral file's bytes (none when there is no file), and its new
  // contents.
  std::vector<u8> (*read_deferral_file)();
  void (*write_deferral_file)(const std::vector<u8> &bytes);
};

// Seconds since the epoch.
using SchedulerClock = i64 (*)();

struct SchedTaskEntry {
  JsonSchedTask task;
  // Minute, hour, day, month, year and weekday sets; "all" means any.
  ScheduleMask when{};
  std::atomic<i64> last_run{0};  // 0: never run
};

enum SchedDeferralKind : u32 {
  SCHED_DEFERRAL_REQUESTED = 0,  // by a run-now request
  SCHED_DEFERRAL_SCHEDULED = 1,  // by a check
};

// One queued deferral; also the record of the deferral file.
struct SchedDeferral {
  u32 task_id;
  u32 deferral_id;
  u32 kind;
  i64 last_notice;  // 0: not announced yet
  i64 answer;       // until when a user postponed it; 0: no answer
  i64 deadline;
};

class Scheduler : public RefObj {
 public:
  // Builds the task table from the settings value (one reference is
  // taken), then loads the stored last runs and the deferral file. A value
  // that does not unpack ends the process (event 0x1510017C, status 70).
  Scheduler(json_t *settings, const SchedulerCallbacks *callbacks, SchedulerClock clock = nullptr);

  // Marks event (0-15) as raised since the previous check.
  void RaiseEvent(int event);
  // Runs the tasks due at now and resolves the deferral queue.
  void Check(i64 now);
  // Whether entry is due at t with the raised events given (16 flags).
  bool IsDue(const SchedTaskEntry &entry, i64 t, const u8 *events) const;
  // The enabled event tasks due for this one event now, their last runs
  // set to now.
  std::vector<u32> ServeEvent(int event);
  // -1 when no task has the id; else 0 once it ran, or was queued for
  // deferral (without an environment, when it has a deferral time).
  int RunTask(u32 task_id);
  int RunTask(u32 task_id, const SchedulerEnvironment &environment);
  // Every accepted task with its last run, in order.
  void ForEachTask(const std::function<void(const JsonSchedTask &task, i64 last_run)> &visit) const;
  bool HasEnabledUpdateTask() const;
  // Takes over the last runs, the check state and the last check of old.
  void CopyRunState(const Scheduler *old);
  // Stores the last runs at "daemon.settings.scheduler.data.last_run"
  // through the configuration RPC; LoadLastRuns reads them back.
  void SaveLastRuns();
  void LoadLastRuns();

  // The deferral queue (scheduler_deferral.cpp).
  void QueueDeferral(SchedTaskEntry &entry, u32 kind, i64 now);
  // -1 when no queued deferral has the id, else 0.
  int AnswerDeferral(u32 deferral_id, i64 answer);
  void ResolveDeferrals(i64 now);
  void SaveDeferred();
  void LoadDeferred();

  int Count() const { return static_cast<int>(entries_.size()); }
  const SchedTaskEntry &Entry(int index) const { return *entries_[index]; }
  i64 LastCheck() const { return last_check_.load(); }
  bool CheckDone() const { return check_done_.load(); }
  std::vector<SchedDeferral> Deferrals() const;
  u32 WaitForResponse() const { return wait_for_response_; }

 protected:
  ~Scheduler() override;

 private:
  i64 Now() const { return clock_(); }
  SchedTaskEntry *Find(u32 task_id) const;
  void Run(SchedTaskEntry &entry, const SchedulerEnvironment *environment, i64 now);
  bool CalendarDue(const SchedTaskEntry &entry, i64 t) const;
  bool MissedRunDue(const SchedTaskEntry &entry, i64 t) const;
  void Notify(SchedDeferral &record, i64 now);

  const SchedulerCallbacks *callbacks_;
  SchedulerClock clock_;
  json_t *settings_;
  std::vector<std::unique_ptr<SchedTaskEntry>> entries_;
  std::atomic<bool> check_done_{false};
  std::atomic<i64> last_check_{0};
  u32 wait_for_response_ = 0;
  const char *external_command_user_ = nullptr;  // borrowed from settings_

  std::mutex events_lock_;
  u8 raised_[SCHED_EVENT_COUNT] = {};

  mutable std::recursive_mutex deferral_lock_;
  std::list<SchedDeferral> deferrals_;
  u32 next_deferral_id_ = 0;
};

// The settings path of the scheduler and of its stored last runs.
constexpr const char *SCHEDULER_SETTINGS_PATH = "daemon.settings.scheduler.settings";
constexpr const char *SCHEDULER_LAST_RUN_PATH = "daemon.settings.scheduler.data.last_run";

// Ends the process over a settings value the scheduler cannot read
// (event 0x1510017C, status 70).
[[noreturn]] void scheduler_settings_unreadable(const char *path, int errno_value);

// A scheduler with the daemon's callbacks from the settings value at path,
// read through the configuration RPC.
Scheduler *scheduler_create(const char *settings_path);
// Builds the scheduler from the current settings and makes it current,
// carrying over the run state of the one it replaces.
void scheduler_reload();
// A new reference to the current scheduler (the caller Unrefs it), or none
// before the first reload.
Scheduler *scheduler_get_current();
// Saves the last runs and drops the current scheduler at the scanner's
// shutdown.
void scheduler_shutdown();
