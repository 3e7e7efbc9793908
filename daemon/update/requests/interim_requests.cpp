// Interim bodies: each answers as for an unknown type (event and error
// reply); handlers without a connection do nothing.
#include "daemon/update/requests/interim_requests.h"

#include "daemon/core/daemon_con.h"

void appliance_updates_check() {}

void appliance_updates_list(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void appliance_product_update(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_unknown_type(con, msg);
}

void appliance_update_notify() {}
