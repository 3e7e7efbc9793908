// Interim bodies: each answers as for an unknown type (event and error
// reply); handlers without a connection do nothing.
#include "daemon/logs/interim_requests.h"

#include "daemon/core/daemon_con.h"

void suppform_request(DaemonCon *con, const IpcMessageHeader *msg, int) {
  daemon_reply_unknown_type(con, msg);
}
