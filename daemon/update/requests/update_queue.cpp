// The update manager queue and its tasks.
#include "daemon/update/requests/update_queue.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "daemon/core/daemon_reply.h"
#include "daemon/mgmt/mdm_task_status.h"
#include "daemon/stats/security_status.h"
#include "daemon/stats/status_message.h"
#include "daemon/tasks/module_reload.h"
#include "daemon/update/update_progress.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_update.h"
#include "platform/event_log.h"
#include "platform/install_type.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/translate.h"

namespace {

// Runs update, rollback and resume tasks from one queue and reports each task's start and outcome.
// A task enters through UpdMgr->AddTask; TryExecuteQueue takes it, calls Run and deletes it, and
// Run wraps Execute between two reports. Execute reaches the engine only through g_ops, which
// tests replace. Plain update runs are also listed in g_waiting under its mutex, so that a later
// request of the same user can join a run that has not started.
constexpr u32 kTaskStatusType = 122;
constexpr u32 kStateStarted = 2;
constexpr u32 kStateDone = 0;
constexpr u32 kStateFailed = 1;
constexpr u32 kManagementAgent = 0x2000700;
constexpr u32 kSecurityFlags = 7;
constexpr u32 kSecurityFlagsRollback = 0x17;
constexpr u32 kAlreadyPaused = 0x7002;
constexpr u32 kPausedResult = 0x7000;

int engine_rollback(u32 pause_end) {
  return engine_update_rollback(ug_zorvs_scanner, static_cast<int>(pause_end));
}

int engine_resume() { return engine_update_resume(ug_zorvs_scanner); }

// The module reload happens even without a scanner; only the clearing of the update time needs
// one.
void engine_reload_all() {
  if (ug_zorvs_scanner) engine_update_time_clear(ug_zorvs_scanner);
  module_reload(true);
}

i64 clock_now() { return static_cast<i64>(time(nullptr)); }

UpdateQueueOps g_ops = {update_av_modules, engine_rollback, engine_resume, engine_reload_all,
                        clock_now};

// now + duration without wrapping; a negative duration has no end.
i64 pause_end_of(i64 duration) {
  if (duration < 0) return LLONG_MAX;
  const i64 now = g_ops.now();
  // The limit is tested by subtraction because now + duration could overflow first. With now
  // 1700000000, a duration of LLONG_MAX - 5 exceeds LLONG_MAX - now and becomes LLONG_MAX, while
  // 3600 gives 1700003600.
  return duration > LLONG_MAX - now ? LLONG_MAX : now + duration;
}

// The engine takes 32 bits: an end past them is no end, never its low half.
u32 engine_pause_end(i64 end) { return end > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<u32>(end); }

// The update runs of requesters that wait in the queue, oldest first.
std::mutex g_waiting_mutex;
// Holds borrowed pointers: the queue deletes the tasks. A run must therefore leave this list
// before it is freed, which both Run and the destructor see to.
std::vector<UpdateMgrTaskUpdate *> g_waiting;

}  // namespace

UpdateMgrQueue *UpdMgr = new UpdateMgrQueue;

UpdateQueueOps update_queue_ops() { return g_ops; }
void update_queue_ops_set(const UpdateQueueOps &ops) { g_ops = ops; }

UpdateMgrTask::UpdateMgrTask(const char *identifier) : identifier_(nullptr) {
  if (identifier) {
    identifier_ = strdup(identifier);
    if (!identifier_) qor_out_of_memory();
  }
}

UpdateMgrTask::~UpdateMgrTask() { free(identifier_); }

void UpdateMgrTask::Report(u32 state) const {
  u32 header[8] = {32, kTaskStatusType, 0, 0, 0, 0, GetKind(), state};
  daemon_send_string(DaemonDest::Gui, kTaskStatusType, 0, header, nullptr);
  if (!identifier_) return;
  const mdm_command_t command = {"00000000-0000-0000-0000-000000000000", identifier_,
                                 kManagementAgent};
  // The agent numbers states differently from message 122: started 2 becomes 0, done 0 becomes 1
  // and failed 1 becomes 2.
  const u32 status = state == kStateStarted ? 0 : state == kStateDone ? 1 : 2;
  mdm_send_task_status(&command, status, 0);
}

void UpdateMgrTask::Run() {
  Report(kStateStarted);
  Report(Execute() == 0 ? kStateDone : kStateFailed);
}

// Covers a run that is deleted without having been started; after Run the entry is already gone
// and the erase finds nothing.
UpdateMgrTaskUpdate::~UpdateMgrTaskUpdate() {
  std::lock_guard<std::mutex> hold(g_waiting_mutex);
  g_waiting.erase(std::remove(g_waiting.begin(), g_waiting.end(), this), g_waiting.end());
}

void UpdateMgrTaskUpdate::Run() {
  {
    // From here on a request is no longer joined to this run: it would
    // not see the update it asked for.
    std::lock_guard<std::mutex> hold(g_waiting_mutex);
    g_waiting.erase(std::remove(g_waiting.begin(), g_waiting.end(), this), g_waiting.end());
    waiting_for_ = -1;
  }
  UpdateMgrTask::Run();
}

bool update_run_request(uid_t requester, u32 tag, int interval_override) {
  UpdateMgrTaskUpdate *run = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_waiting_mutex);
    int waiting = 0;
    UpdateMgrTaskUpdate *latest = nullptr;
    for (UpdateMgrTaskUpdate *other : g_waiting) {
      if (other->waiting_for_ != static_cast<i64>(requester)) continue;
      ++waiting;
      latest = other;
    }
    if (latest && waiting >= kUpdateRunsWaitingPerRequester) {
      // A joined request keeps the waiting run's tag and drops its own. A non-zero override
      // replaces the run's value, while zero leaves it alone, so a joined request cannot take back
      // an override asked for earlier.
      if (interval_override) latest->interval_override_ = interval_override;
      return false;
    }
    run = new UpdateMgrTaskUpdate(tag, nullptr, 0, interval_override);
    run->waiting_for_ = static_cast<i64>(requester);
    g_waiting.push_back(run);
  }
  // Added after the mutex is released, because adding can execute the task on this thread and Run
  // takes the same non-recursive mutex. The run may already be deleted when AddTask returns, so it
  // must not be touched afterwards.
  UpdMgr->AddTask(run);
  return true;
}

int UpdateMgrTaskUpdate::Execute() {
  event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", "%s",
                   translate_ids("IDUS_ANTIVIRUS_UPDATE_START|Start Antivirus modules update"));
  const int result =
      g_ops.update(1, static_cast<int>(tag_), clear_caches_, interval_override_);
  event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_DEBUG, "debug", "%s",
                   translate_ids("IDUS_ANTIVIRUS_UPDATE_DONE|Antivirus modules update done"));
  security_status_update(kSecurityFlags, nullptr);
  return result;
}

int UpdateMgrTaskRollback::Execute() {
  const i64 end = pause_end_of(duration_);
  // Cleared first so that a code left by an earlier call is not taken for the rollback's own.
  qor_lasterr_set(QOR_KIND_OWN, 0);
  const int rc = g_ops.rollback(engine_pause_end(end));
  const u32 error = rc != 0 ? static_cast<u32>(qor_lasterr_code()) : 0;
  int result = 0;
  // Failure needs both a non-zero return and an error code other than "already paused". The mask
  // drops bit 15 and above, so 0x7002 and 0xF002 both count as paused and go on to the reload and
  // the stopped message.
  if (rc != 0 && error != 0 && (error & 0x7FFF) != kAlreadyPaused) {
    update_progress_notify(UPDATE_PHASE_FAILED, error, 0, static_cast<u64>(end), error, nullptr, 0);
    result = -1;
  } else {
    g_ops.reload_all();
    update_progress_notify(UPDATE_PHASE_STOPPED, kPausedResult, 0, static_cast<u64>(end),
                           kPausedResult, nullptr, 0);
  }
  if (zorvs_itype && zorvs_itype->zvs_console_enabled) status_send(DaemonDest::Syscon);
  security_status_update(kSecurityFlagsRollback, nullptr);
  return result;
}

int UpdateMgrTaskResume::Execute() {
  qor_lasterr_set(QOR_KIND_OWN, 0);
  if (g_ops.resume() != 0) {
    // Read before the status update and the notification, which could overwrite the last error.
    const u32 error = static_cast<u32>(qor_lasterr_code());
    security_status_update(kSecurityFlags, nullptr);
    update_progress_notify(UPDATE_PHASE_FAILED, error, 0, 0, error, nullptr, 0);
    return static_cast<int>(error);
  }
  security_status_update(kSecurityFlags, nullptr);
  update_progress_notify(UPDATE_PHASE_FINISHED, 0, 0, 0, 0, nullptr, 0);
  // Queued while this task is still running, so the queue is not empty when it ends and the idle
  // marker comes only after the update. It bypasses update_run_request and so is never joined by a
  // user's request.
  UpdMgr->AddTask(new UpdateMgrTaskUpdate(0, nullptr, 0, 1));
  return 0;
}

void UpdateMgrQueue::TryExecuteQueue() {
  static UpdateMgrTaskNone idle;
  while (ThreadQueueTask *task = TakeNext()) {
    task->Run();
    delete task;
    // The idle marker is sent only when nothing is left after the task, so a burst of tasks ends
    // with one marker. The marker object is static and never enters the queue, so it is not
    // deleted here.
    if (Count() == 0) idle.Run();
    Done();
  }
}
