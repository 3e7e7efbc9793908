// Interim bodies: each answers as for an unknown type (event and error
// reply); handlers without a connection do nothing.
#include "daemon/protect/interim_requests.h"

#include "daemon/core/daemon_con.h"

void url_check_request(DaemonCon *con, const IpcMessageHeader *msg, ConfigSnapshot *) {
  daemon_reply_unknown_type(con, msg);
}

void url_report_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}
