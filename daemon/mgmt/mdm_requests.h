// The management agents' requests that the dispatcher's table serves here:
// who may send each is the table's rule. Messages shorter than a request's
// minimum are ignored without reply.
#pragma once

#include "ipc/ipc_message.h"

class DaemonCon;

// 99: word 6 = 0x2000700 has the local machine report its status; what
// the agent was sent on this connection before counts as delivered. No reply.
void mdm_status_request(DaemonCon *con, const IpcMessageHeader *msg);
// 100 (at least 40 bytes): the chosen machine announces a log: word 6 the
// target client id, 7 the log kind, 8 the offset of the path, 9 the offset
// of the agent UUID. No reply.
void mdm_announce_request(DaemonCon *con, const IpcMessageHeader *msg);
// 4096 (at least 28 bytes): the text at the offset in word 6 goes to the
// command processing.
void mdm_command_request(DaemonCon *con, const IpcMessageHeader *msg);

// Processes the command document of a request 4096 (text may be none).
void mdm_process_commands(const char *text, DaemonCon *con, const IpcMessageHeader *msg);
