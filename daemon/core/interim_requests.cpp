// Interim bodies of the daemon core's unbuilt request handlers: each answers
// as for an unknown type (event and error reply), so a client learns at once
// that the request is not served. Requests that never answer do nothing.
#include "daemon/core/interim_requests.h"

#include "daemon/core/daemon_con.h"

void handle_session_begin(DaemonCon *con, const IpcMessageHeader *msg, ConfigSnapshot *) {
  daemon_reply_unknown_type(con, msg);
}

void handle_session_end(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void handle_session_interrupt(DaemonReq *request) {
  daemon_reply_unknown_type(request->Con(), request->Message());
}

void handle_session_end_all(DaemonCon *) {}

void alert_answer_received(DaemonReq *request) {
  daemon_reply_unknown_type(request->Con(), request->Message());
}

void action_answer_received(DaemonReq *request) {
  daemon_reply_unknown_type(request->Con(), request->Message());
}
