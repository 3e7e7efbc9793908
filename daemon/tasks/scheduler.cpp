// The scheduler's task table, its due test, its checks and its run
// requests.
#include "daemon/tasks/scheduler.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "schema/schedule/schedule_calendar.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr u32 kSettingsUnreadableEvent = 0x1510017C;
constexpr int kSettingsUnreadableExit = 70;
constexpr i64 kSecondsPerDay = 86400;
constexpr i32 kActionUpdate = 2;

// The values of a task's failstart_type as MissedRunDue reads them. They matter only until the
// first check is done, and a value outside 1 to 3 is handled like kSkipMissed.
enum FailStart : i32 { kSkipMissed = 1, kRunMissed = 2, kRunMissedWhenOld = 3 };

i64 system_clock() { return static_cast<i64>(time(nullptr)); }

// t - since without overflow.
i64 elapsed(i64 t, i64 since) {
  // A difference can overflow only when the two signs differ, so the sign of since tells the
  // direction: a negative since means the true result is too large, otherwise it is too small.
  i64 difference;
  if (__builtin_sub_overflow(t, since, &difference)) return since < 0 ? INT64_MAX : INT64_MIN;
  return difference;
}

// The minute a window starts or ends at: that of t + 60 s; false when it
// has none (a stored time out of any calendar's range).
bool window_edge(i64 t, CalendarMinute *out) {
  // The 60 s shift makes a minute count as soon as it begins. With the last check at 09:59:50 and
  // this one at 10:00:00, the edges are the minutes 10:00 and 10:01, so a 10:00 task matches now.
  // The next check starts from the edge this one ended at.
  i64 shifted;
  return !__builtin_add_overflow(t, 60, &shifted) && calendar_minute_local(shifted, out);
}

// Fills the time sets of a calendar trigger -> false when it is rejected.
bool build_schedule(SchedTaskEntry *entry) {
  const JsonSchedTask &task = entry->task;
  const ScheduleTrigger trigger{task.date_type, task.settings_time, task.day_of_week, task.userdef};
  return schedule_trigger_mask(trigger, &entry->when).member == nullptr;
}

}  // namespace

void scheduler_settings_unreadable(const char *path, int errno_value) {
  EventLogArg param("Param", path);
  EventLogArgErrno reason("Reason", errno_value);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSettingsUnreadableEvent, &param,
                  &reason);
  // Leaves at once, without running exit handlers or static destructors.
  _exit(kSettingsUnreadableExit);
}

// Takes its own reference to settings first, because the tasks array and the user name unpacked
// below are borrowed from it. A settings value of the wrong shape ends the process, while a single
// unusable task is just reported and left out of the table.
Scheduler::Scheduler(json_t *settings, const SchedulerCallbacks *callbacks, SchedulerClock clock)
    : callbacks_(callbacks), clock_(clock ? clock : system_clock), settings_(json_incref(settings)) {
  int wait = 0;
  const char *user = nullptr;
  json_t *tasks = nullptr;
  if (json_unpack(settings_, "{s:i, s:s, s:o}", "deferred_tasks_wait_for_response", &wait,
                  "user_for_external_cmd", &user, "tasks", &tasks) != 0 ||
      !json_is_array(tasks))
    scheduler_settings_unreadable(SCHEDULER_SETTINGS_PATH, EINVAL);
  wait_for_response_ = static_cast<u32>(wait);
  external_command_user_ = user;

  size_t index;
  json_t *element;
  entries_.reserve(json_array_size(tasks));
  json_array_foreach(tasks, index, element) {
    // Entries live on the heap because their atomic last_run cannot be moved, and so that pointers
    // from Find stay valid.
    auto entry = std::make_unique<SchedTaskEntry>();
    if (entry->task.SetJson(element) && build_schedule(entry.get()))
      entries_.push_back(std::move(entry));
    else
      callbacks_->report_rejected(entry->task, SCHED_TASK_REJECTED_REASON);
  }
  // Both loads come after the table is built, since the last runs are kept in its entries.
  LoadLastRuns();
  LoadDeferred();
}

// external_command_user_ points into settings_, so it is invalid from here on.
Scheduler::~Scheduler() { json_decref(settings_); }

void Scheduler::RaiseEvent(int event) {
  if (event < 0 || event >= SCHED_EVENT_COUNT) return;
  std::lock_guard<std::mutex> hold(events_lock_);
  // A flag, not a count: an event raised three times between two checks is seen once.
  raised_[event] = 1;
}

// Returns the first entry with the id, so a later duplicate cannot be reached by id.
SchedTaskEntry *Scheduler::Find(u32 task_id) const {
  for (const auto &entry : entries_)
    if (static_cast<u32>(entry->task.task_id) == task_id) return entry.get();
  return nullptr;
}

// Decides whether a run that fell due before the first check is still made. After that check the
// answer is always yes. For kRunMissedWhenOld with failstart 3600, a last run 2 hours ago gives
// 7200 and the task runs; one 10 minutes ago gives 600 and it does not.
bool Scheduler::MissedRunDue(const SchedTaskEntry &entry, i64 t) const {
  if (check_done_.load()) return true;
  switch (entry.task.failstart_type) {
    case kRunMissed:
      return true;
    case kRunMissedWhenOld:
      return elapsed(t, entry.last_run.load()) >= entry.task.failstart;
    case kSkipMissed:
    default:
      return false;
  }
}

// Matches the task's time sets against the minutes since the last check, so after a long pause the
// window covers all the time missed. An edge without a calendar minute means not due.
bool Scheduler::CalendarDue(const SchedTaskEntry &entry, i64 t) const {
  CalendarMinute from, until;
  if (!window_edge(last_check_.load(), &from) || !window_edge(t, &until)) return false;
  return calendar_window_matches(entry.when, from, until);
}

bool Scheduler::IsDue(const SchedTaskEntry &entry, i64 t, const u8 *events) const {
  const JsonSchedTask &task = entry.task;
  const i64 last_run = entry.last_run.load();
  switch (task.date_type) {
    case SCHED_DATE_EVENT: {
      const int event = task.event_type;
      if (event < 0 || event >= SCHED_EVENT_COUNT) return false;
      const bool interval_passed = elapsed(t, last_run) >= task.settings_time;
      // Days are counted in whole 86400 s since the epoch, that is in UTC, not local time. A last
      // run at 86399 and a start at 86400 fall on days 0 and 1, but settings_time must have passed
      // as well.
      if (event == SCHED_EVENT_FIRST_START_OF_DAY && events[SCHED_EVENT_SCANNER_START])
        return t / kSecondsPerDay != last_run / kSecondsPerDay && interval_passed;
      return events[event] && interval_passed;
    }
    case SCHED_DATE_INTERVAL:
      // An interval task held back by MissedRunDue at the first check keeps its old last run, so
      // it comes due at the next one.
      if (elapsed(t, last_run) < task.settings_time) return false;
      return MissedRunDue(entry, t);
    default:
      return CalendarDue(entry, t) && MissedRunDue(entry, t);
  }
}

void Scheduler::Run(SchedTaskEntry &entry, const SchedulerEnvironment *environment, i64 now) {
  // Set before the action starts, so anything reading the last run during the action already sees
  // this run.
  entry.last_run.store(now);
  callbacks_->run_action(entry.task, environment, external_command_user_);
}

void Scheduler::Check(i64 now) {
  u8 events[SCHED_EVENT_COUNT];
  {
    // Copies and clears the flags in one locked step; an event raised during the check is kept for
    // the next one.
    std::lock_guard<std::mutex> hold(events_lock_);
    std::copy(raised_, raised_ + SCHED_EVENT_COUNT, events);
    std::fill(raised_, raised_ + SCHED_EVENT_COUNT, 0);
  }
  for (auto &entry : entries_) {
    if (!entry->task.enabled || !IsDue(*entry, now, events)) continue;
    // Queuing leaves last_run alone, so an interval task stays due while it waits; QueueDeferral
    // refuses the second record.
    if (entry->task.max_defer != 0)
      QueueDeferral(*entry, SCHED_DEFERRAL_SCHEDULED, now);
    else
      Run(*entry, nullptr, now);
  }
  // The order matters: ResolveDeferrals reads check_done_ to recognise the first check, and the
  // due tests above need the previous last_check_. Both are updated last.
  ResolveDeferrals(now);
  check_done_.store(true);
  last_check_.store(now);
}

// Tests the event tasks against a private set of flags, leaving raised_ untouched. It marks the
// tasks as run but does not start them; that is left to the caller, who gets their ids.
std::vector<u32> Scheduler::ServeEvent(int event) {
  std::vector<u32> due;
  if (event < 0 || event >= SCHED_EVENT_COUNT) return due;
  u8 events[SCHED_EVENT_COUNT] = {};
  events[event] = 1;
  const i64 now = Now();
  for (auto &entry : entries_) {
    if (entry->task.date_type != SCHED_DATE_EVENT || !entry->task.enabled ||
        !IsDue(*entry, now, events))
      continue;
    entry->last_run.store(now);
    due.push_back(static_cast<u32>(entry->task.task_id));
  }
  return due;
}

// Runs the task whether or not it is enabled or due.
int Scheduler::RunTask(u32 task_id) {
  SchedTaskEntry *entry = Find(task_id);
  if (!entry) return -1;
  const i64 now = Now();
  if (entry->task.max_defer != 0)
    QueueDeferral(*entry, SCHED_DEFERRAL_REQUESTED, now);
  else
    Run(*entry, nullptr, now);
  return 0;
}

int Scheduler::RunTask(u32 task_id, const SchedulerEnvironment &environment) {
  SchedTaskEntry *entry = Find(task_id);
  if (!entry) return -1;
  // Runs at once even when the task has a deferral time, because a queued record has no room for
  // an environment.
  Run(*entry, &environment, Now());
  return 0;
}

void Scheduler::ForEachTask(
    const std::function<void(const JsonSchedTask &task, i64 last_run)> &visit) const {
  for (const auto &entry : entries_) visit(entry->task, entry->last_run.load());
}

bool Scheduler::HasEnabledUpdateTask() const {
  for (const auto &entry : entries_)
    if (entry->task.enabled && entry->task.action_type == kActionUpdate) return true;
  return false;
}

// Keeps a settings change from looking like a restart: with check_done_ carried over, the
// missed-run rules do not apply again, and with last_check_ the next calendar window joins the
// previous one. A task id unknown to old keeps the last run it was loaded with.
void Scheduler::CopyRunState(const Scheduler *old) {
  if (!old) return;
  for (auto &entry : entries_)
    if (const SchedTaskEntry *before = old->Find(static_cast<u32>(entry->task.task_id)))
      entry->last_run.store(before->last_run.load());
  check_done_.store(old->check_done_.load());
  last_check_.store(old->last_check_.load());
}
