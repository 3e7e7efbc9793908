// The scheduler's client requests and its last-run report.
#include "daemon/tasks/sched_requests.h"

#include "daemon/core/daemon_con.h"
#include "daemon/tasks/scheduler.h"
#include "daemon/tasks/task_manager.h"
#include "platform/buffer.h"
#include "platform/event_log_args.h"

namespace {

// Answers client requests about scheduled tasks and builds the last-run report. Each handler
// checks the message size before using its words, then works on the current scheduler and releases
// its reference. Short messages and failed runs get an error reply naming the request. The report
// can go to one connection or to a destination, and both forms share the same record builder.
constexpr u32 kRequestFailedEvent = 0x1510007B;
constexpr u32 kLastRunType = 19;
// Requests 22 and 23 carry their value in word 6; the run-now reply echoes it.
constexpr u32 kWordSixBytes = 28;
// Covers eight words, because the 64-bit answer fills words 6 and 7.
constexpr u32 kAnswerRequestBytes = 32;

void reply_failed(DaemonCon *con, const IpcMessageHeader *msg, const char *request_name) {
  const EventLogArg reason("Reason", request_name);
  daemon_reply_error(con, msg, kRequestFailedEvent, &reason, nullptr);
}

// The report's records, or none when it cannot be built whole.
buffer *last_run_records() {
  buffer *records = BufferNew(0);
  if (!records) return nullptr;
  Scheduler *scheduler = scheduler_get_current();
  // Without a scheduler the report is empty but still sent; null is kept for failed allocation,
  // which sends nothing.
  if (!scheduler) return records;
  bool whole = true;
  scheduler->ForEachTask([&](const JsonSchedTask &task, i64 last_run) {
    u8 record[12];
    const u32 id = static_cast<u32>(task.task_id);
    const u64 run = static_cast<u64>(last_run);
    for (int i = 0; i < 4; ++i) record[i] = static_cast<u8>(id >> (8 * i));
    for (int i = 0; i < 8; ++i) record[4 + i] = static_cast<u8>(run >> (8 * i));
    // The callback cannot stop the walk, so after one failed append the flag skips the rest and
    // the partial report is dropped below.
    if (whole && !BufferAppend(records, record, sizeof record)) whole = false;
  });
  scheduler->Unref();
  if (whole) return records;
  BufferFree(records);
  return nullptr;
}

}  // namespace

void sched_send_last_runs(DaemonCon *con, u32 handle) {
  buffer *records = last_run_records();
  if (!records) return;
  daemon_send_buffer(con, kLastRunType, handle, nullptr, records);
  // The buffer still belongs to this function after the send, so it is freed here.
  BufferFree(records);
}

void sched_send_last_runs(DaemonDest dest, u32 handle) {
  buffer *records = last_run_records();
  if (!records) return;
  daemon_send_buffer(dest, kLastRunType, handle, nullptr, records, 0);
  BufferFree(records);
}

void sched_last_run_request(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < IPC_HEADER_SIZE) return reply_failed(con, msg, "SCHEDLASTRUN");
  sched_send_last_runs(con, msg->sender_value);
}

void sched_deferred_answer_request(DaemonCon *con, const IpcMessageHeader *msg) {
  u32 low = 0, high = 0;
  if (msg->size < kAnswerRequestBytes || !daemon_msg_word(msg, 6, &low) ||
      !daemon_msg_word(msg, 7, &high))
    return reply_failed(con, msg, "SCHED_DEFERRED_TASK");
  Scheduler *scheduler = scheduler_get_current();
  // With no scheduler the answer is dropped without a reply; a successful answer gets none from
  // here either.
  if (!scheduler) return;
  // Low word 2 and high word 1 give 0x100000002; the high half is widened before the shift so it
  // is not lost.
  scheduler->AnswerDeferral(msg->sender_value,
                            static_cast<i64>((static_cast<u64>(high) << 32) | low));
  scheduler->Unref();
}

void sched_run_task_now_request(DaemonCon *con, const IpcMessageHeader *msg) {
  u32 task_id = 0;
  if (msg->size < kWordSixBytes || !daemon_msg_word(msg, 6, &task_id))
    return reply_failed(con, msg, "RUNTASKNOW");
  Scheduler *scheduler = scheduler_get_current();
  // A missing scheduler counts as -1, so it takes the same error reply as a task that could not be
  // run.
  const int result = scheduler ? scheduler->RunTask(task_id) : -1;
  if (scheduler) scheduler->Unref();
  if (result != 0) return reply_failed(con, msg, "RUNTASKNOW");
  // Seven words match kWordSixBytes, with the task id in the same place as in the request.
  u32 reply[7] = {kWordSixBytes, msg->id, msg->sender_value, 0, 0, 0, task_id};
  daemon_send(con, msg->id, msg->sender_value, reply, nullptr, 0);
}

void task_manager_enable_request(DaemonCon *con, const IpcMessageHeader *msg) {
  u32 enabled = 0;
  if (msg->size < kWordSixBytes || !daemon_msg_word(msg, 6, &enabled))
    return reply_failed(con, msg, "ENABLE_TASK_MGR");
  // Any nonzero word enables; the reply that follows carries no words of its own.
  task_manager_set_enabled(enabled != 0);
  daemon_send(con, msg->id, msg->sender_value, nullptr, nullptr, 0);
}
