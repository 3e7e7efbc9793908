// Task status: how long-running work reports its progress for a management
// command, and request 101, through which other local processes report the
// tasks they carry out for a command. A process that reported "running"
// and loses its connection before its final status is reported as failed.
//
// Request 101, u32 words: 0 length (at least 44), 1 = 101, 2 handle,
// 3 sender, 5 = 0, 6 status, 7 offset of the agent UUID (0: none),
// 8 offset of the command UUID, 9 client id to report to (0: none),
// 10 error code.
#pragma once

#include "daemon/mgmt/mdm_document.h"
#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// The error code of a task whose reporter went away while it ran.
constexpr u32 kMdmTaskReporterGone = 0x15100179;

// A document with the task status announce, sent to cmd's client id
// (handle 0, flags 0); nothing when the client id is 0.
void mdm_send_task_status(const mdm_command_t *cmd, u32 status, u32 error_code);
// The same without error code but with one further member name: value.
void mdm_send_task_status_with(const mdm_command_t *cmd, u32 status, const char *name,
                               const PListNode *value);

// Request 101: relays the status and keeps a close callback on the
// connection from "running" until a final status; then the bare reply.
void mdm_task_start_request(DaemonCon *con, const IpcMessageHeader *msg);
