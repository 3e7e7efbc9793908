// Interim bodies: each answers as for an unknown type (event and error
// reply); handlers without a connection do nothing.
#include "daemon/mgmt/interim_requests.h"

#include "daemon/core/daemon_con.h"

void mdm_listener_register(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void mdm_status_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void mdm_announce_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void mdm_task_start_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void sva_machines_list_request(DaemonCon *con, const IpcMessageHeader *msg, ConfigSnapshot *) {
  daemon_reply_unknown_type(con, msg);
}

void sva_machine_cmd_resp(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void sva_response_request(DaemonReq *request) {
  daemon_reply_unknown_type(request->Con(), request->Message());
}


void mdm_command_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}
