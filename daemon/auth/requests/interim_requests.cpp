// Interim bodies: each answers as for an unknown type (event and error
// reply); handlers without a connection do nothing.
#include "daemon/auth/requests/interim_requests.h"

#include "daemon/core/daemon_con.h"

void auth_user_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void auth_user_logout(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}
