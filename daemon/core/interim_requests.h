// Request handlers of the daemon core that the dispatcher and the read path
// call and that are not served yet: scan sessions and notification-window
// answers. Until each is built it answers as an unknown type.
#pragma once

#include "ipc/ipc_message.h"

class ConfigSnapshot;
class DaemonCon;
class DaemonReq;

// 12, 13, 14 (run-loop thread) and 43.
void handle_session_begin(DaemonCon *con, const IpcMessageHeader *msg, ConfigSnapshot *snapshot);
void handle_session_end(DaemonCon *con, const IpcMessageHeader *msg);
void handle_session_interrupt(DaemonReq *request);
void handle_session_end_all(DaemonCon *con);
// 17 and 18, run-loop thread.
void alert_answer_received(DaemonReq *request);
void action_answer_received(DaemonReq *request);
