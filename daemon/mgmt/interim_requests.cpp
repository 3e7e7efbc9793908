// Interim bodies: each answers as for an unknown type (event and error
// reply); handlers without a connection do nothing.
#include "daemon/mgmt/interim_requests.h"

#include "daemon/core/daemon_con.h"

void sva_machines_list_request(DaemonCon *con, const IpcMessageHeader *msg, ConfigSnapshot *) {
  daemon_reply_unknown_type(con, msg);
}

void sva_machine_cmd_resp(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void sva_response_request(DaemonReq *request) {
  daemon_reply_unknown_type(request->Con(), request->Message());
}
