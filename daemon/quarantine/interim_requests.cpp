// Interim bodies: each answers as for an unknown type (event and error
// reply); handlers without a connection do nothing.
#include "daemon/quarantine/interim_requests.h"

#include "daemon/core/daemon_con.h"

void quar_request(DaemonCon *con, const IpcMessageHeader *msg, int) {
  daemon_reply_unknown_type(con, msg);
}

void quar_chadd_request(DaemonCon *con, const IpcMessageHeader *msg, int) {
  daemon_reply_unknown_type(con, msg);
}

void quar_user_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}
