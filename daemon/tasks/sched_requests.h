// The scheduler's client requests: the last-run report (19), the answer to
// a deferral notice (20), running a task at once (22) and switching the
// task manager (23). Who may send each is the dispatcher table's concern.
#pragma once

#include "daemon/core/daemon_reply.h"
#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// 19 "SCHEDLASTRUN"
void sched_last_run_request(DaemonCon *con, const IpcMessageHeader *msg);
// 20 "SCHED_DEFERRED_TASK": no reply
void sched_deferred_answer_request(DaemonCon *con, const IpcMessageHeader *msg);
// 22 "RUNTASKNOW"
void sched_run_task_now_request(DaemonCon *con, const IpcMessageHeader *msg);
// 23 "ENABLE_TASK_MGR"
void task_manager_enable_request(DaemonCon *con, const IpcMessageHeader *msg);

// The last-run report (message 19: {task id u32, last run i64} per task of
// the current scheduler) to one connection or to every GUI client.
void sched_send_last_runs(DaemonCon *con, u32 handle);
void sched_send_last_runs(DaemonDest dest, u32 handle);
