// Interim bodies: each answers as for an unknown type (event and error
// reply); handlers without a connection do nothing.
#include "daemon/logs/interim_requests.h"

#include "daemon/core/daemon_con.h"

void status_send_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void suppform_request(DaemonCon *con, const IpcMessageHeader *msg, int) {
  daemon_reply_unknown_type(con, msg);
}

void status_info_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void security_status_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void machine_status_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}
