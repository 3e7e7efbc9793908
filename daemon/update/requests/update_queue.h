// The update manager queue: update runs, rollbacks with a pause of updates
// and resumptions, one at a time in the order they were added, each
// reported to the GUI clients (message 122) and, when a management command
// asked for it, to the management agent.
#pragma once

#include <sys/types.h>

#include "daemon/core/thread_queue.h"
#include "platform/types.h"

class UpdateMgrTask : public ThreadQueueTask {
 public:
  // identifier: the management command's (may be none); copied.
  explicit UpdateMgrTask(const char *identifier);
  ~UpdateMgrTask() override;
  UpdateMgrTask(const UpdateMgrTask &) = delete;
  UpdateMgrTask &operator=(const UpdateMgrTask &) = delete;

  // Reports the start, executes, reports the outcome.
  void Run() override;
  virtual u32 GetKind() const = 0;
  // 0 for success.
  virtual int Execute() = 0;

 private:
  void Report(u32 state) const;
  char *identifier_;
};

// Kind 0: the idle marker, never queued.
class UpdateMgrTaskNone : public UpdateMgrTask {
 public:
  UpdateMgrTaskNone() : UpdateMgrTask(nullptr) {}
  u32 GetKind() const override { return 0; }
  int Execute() override { return 0; }
};

// Kind 1: one detection-module update run.
class UpdateMgrTaskUpdate : public UpdateMgrTask {
 public:
  UpdateMgrTaskUpdate(u32 tag, const char *identifier, int clear_caches, int interval_override)
      : UpdateMgrTask(identifier),
        tag_(tag),
        clear_caches_(clear_caches),
        interval_override_(interval_override) {}
  ~UpdateMgrTaskUpdate() override;
  u32 GetKind() const override { return 1; }
  void Run() override;
  int Execute() override;

 private:
  friend bool update_run_request(uid_t requester, u32 tag, int interval_override);
  u32 tag_;
  int clear_caches_;
  int interval_override_;
  // The user whose waiting run this is, while it waits; -1: none.
  i64 waiting_for_ = -1;
};

// Update runs one requester (a peer's user) may have waiting in the queue;
// a run that has started no longer waits.
constexpr int kUpdateRunsWaitingPerRequester = 1;

// Queues an update run without a management command or cache clearing for
// requester, unless as many of its runs as the bound allows are already
// waiting: the request is then joined to the latest of them, which also
// takes its interval override when it has none. Whether a run was queued.
bool update_run_request(uid_t requester, u32 tag, int interval_override);

// Kind 2: back to the module backup, updates paused for the duration
// (seconds; negative: without end).
class UpdateMgrTaskRollback : public UpdateMgrTask {
 public:
  UpdateMgrTaskRollback(u32 low, u32 high, const char *identifier)
      : UpdateMgrTask(identifier),
        duration_(static_cast<i64>((static_cast<u64>(high) << 32) | low)) {}
  u32 GetKind() const override { return 2; }
  int Execute() override;

 private:
  i64 duration_;
};

// Kind 3: the pause ends, and an update follows.
class UpdateMgrTaskResume : public UpdateMgrTask {
 public:
  explicit UpdateMgrTaskResume(const char *identifier) : UpdateMgrTask(identifier) {}
  u32 GetKind() const override { return 3; }
  int Execute() override;
};

class UpdateMgrQueue : public ThreadQueue {
 public:
  // Runs the tasks on the calling thread until none is left, then tells
  // the clients that the manager went idle.
  void TryExecuteQueue() override;
};

// The one queue of the process.
extern UpdateMgrQueue *UpdMgr;

// What the tasks reach outside the queue; tests put fakes in.
struct UpdateQueueOps {
  int (*update)(int reload_after, int tag, int clear_caches, int interval_override);
  // The engine's rollback to its oldest snapshot, updates paused until
  // the end (low 32 bits): 0, or non-zero with the last error set.
  int (*rollback)(u32 pause_end);
  int (*resume)();
  // Forgets the engine's last update time and reloads every module.
  void (*reload_all)();
  i64 (*now)();
};
UpdateQueueOps update_queue_ops();
void update_queue_ops_set(const UpdateQueueOps &ops);
