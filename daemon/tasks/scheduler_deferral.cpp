// The scheduler's deferral queue: tasks with a deferral time wait here,
// announced to the GUI clients, until nobody postpones them any more or
// their deadline passes.
#include "daemon/tasks/sched_deferral_records.h"
#include "daemon/tasks/scheduler.h"

namespace {

// a + b, held at the largest value instead of overflowing.
i64 later_by(i64 a, i64 b) {
  i64 sum;
  // A sum overflows upwards only with a positive b and downwards only with a negative one, so the
  // sign of b picks the limit.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

}  // namespace

// Announces a record unless a postponement still holds or the last notice is not yet older than
// the waiting time. A new record has last_notice 0 and so is announced at once. Called with
// deferral_lock_ held.
void Scheduler::Notify(SchedDeferral &record, i64 now) {
  if (record.answer < now && now > later_by(record.last_notice, wait_for_response_)) {
    callbacks_->send_deferral_notice(record.deferral_id, record.task_id, record.answer,
                                     record.deadline);
    record.last_notice = now;
  }
}

// max_defer is in minutes: 5 at 10:00:00 gives the deadline 10:05:00. A scheduled run is queued
// once per task while its record waits, but each run-now request adds a record of its own.
void Scheduler::QueueDeferral(SchedTaskEntry &entry, u32 kind, i64 now) {
  SchedDeferral record{static_cast<u32>(entry.task.task_id), 0, kind, 0, 0,
                       later_by(now, static_cast<i64>(entry.task.max_defer) * 60)};
  std::lock_guard<std::recursive_mutex> hold(deferral_lock_);
  if (kind == SCHED_DEFERRAL_SCHEDULED)
    for (const SchedDeferral &queued : deferrals_)
      if (queued.task_id == record.task_id && queued.kind == SCHED_DEFERRAL_SCHEDULED) return;
  record.deferral_id = next_deferral_id_++;
  deferrals_.push_back(record);
  Notify(deferrals_.back(), now);
}

// A positive answer replaces the earlier one and is passed on to the clients with deadline 0. Zero
// or less changes nothing yet still returns 0, because the id was found.
int Scheduler::AnswerDeferral(u32 deferral_id, i64 answer) {
  std::lock_guard<std::recursive_mutex> hold(deferral_lock_);
  for (SchedDeferral &record : deferrals_) {
    if (record.deferral_id != deferral_id) continue;
    if (answer > 0) {
      record.answer = answer;
      callbacks_->send_deferral_notice(record.deferral_id, record.task_id, answer, 0);
    }
    return 0;
  }
  return -1;
}

// Drops records whose task is gone, runs those past their deadline or left unanswered, and reminds
// clients of the rest. With a 30 s wait, a notice at 10:00:00 and no answer, the check at 10:00:30
// still waits and one at 10:00:40 runs the task.
void Scheduler::ResolveDeferrals(i64 now) {
  std::lock_guard<std::recursive_mutex> hold(deferral_lock_);
  for (auto it = deferrals_.begin(); it != deferrals_.end();) {
    SchedDeferral &record = *it;
    SchedTaskEntry *entry = Find(record.task_id);
    bool run = false;
    if (!entry) {
      it = deferrals_.erase(it);
      continue;
    }
    if (now > record.deadline) {
      // A deadline that passed before the first check is a missed run, which failstart type 1
      // skips, so the record goes without a notice.
      if (!check_done_.load() && entry->task.failstart_type == 1) {
        it = deferrals_.erase(it);
        continue;
      }
      run = true;
    } else {
      // Both waits must be over: the one after the postponement ends and the one after the latest
      // notice, so a reminder gives users the full time to answer.
      run = now > later_by(record.answer, wait_for_response_) &&
            now > later_by(record.last_notice, wait_for_response_);
    }
    if (!run) {
      Notify(record, now);
      ++it;
      continue;
    }
    // An answer and deadline of 0 set this notice apart from an announcement, which carries the
    // deadline.
    callbacks_->send_deferral_notice(record.deferral_id, record.task_id, 0, 0);
    // The record leaves the queue before the action runs, so an action
    // that reaches the queue again finds it gone.
    it = deferrals_.erase(it);
    // Runs under deferral_lock_, which is recursive so that the action may call back into the
    // queue on this thread. record is gone by now, but entry belongs to the task table and is
    // still valid.
    Run(*entry, nullptr, now);
  }
}

void Scheduler::SaveDeferred() {
  std::vector<u8> bytes;
  {
    std::lock_guard<std::recursive_mutex> hold(deferral_lock_);
    bytes.reserve(deferrals_.size() * SCHED_DEFERRAL_RECORD_BYTES);
    for (const SchedDeferral &record : deferrals_) sched_deferral_encode(record, &bytes);
  }
  // Written after the lock is released, so file access does not block the queue.
  callbacks_->write_deferral_file(bytes);
}

void Scheduler::LoadDeferred() {
  const std::vector<u8> bytes = callbacks_->read_deferral_file();
  const std::vector<SchedDeferral> loaded = sched_deferrals_decode(bytes.data(), bytes.size());
  std::lock_guard<std::recursive_mutex> hold(deferral_lock_);
  for (const SchedDeferral &record : loaded) {
    deferrals_.push_back(record);
    // New ids continue above the highest loaded one: records 4, 5 and 6 make the next id 7, so no
    // new record shares an id with a loaded one.
    if (record.deferral_id + 1 > next_deferral_id_) next_deferral_id_ = record.deferral_id + 1;
  }
}

std::vector<SchedDeferral> Scheduler::Deferrals() const {
  std::lock_guard<std::recursive_mutex> hold(deferral_lock_);
  return {deferrals_.begin(), deferrals_.end()};
}
