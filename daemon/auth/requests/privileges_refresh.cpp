// The link from a privileges change to the connections of the request queue.
#include "daemon/auth/requests/privileges_refresh.h"

#include "daemon/auth/privileges.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"

namespace {

void refresh_one(LoopSocket *connection, void *) {
  privileges_connection_refresh(static_cast<DaemonCon *>(connection));
}

void refresh_all() {
  if (crqueue) crqueue->ForEachConnection(refresh_one, nullptr);
}

}  // namespace

void privileges_connection_refresh(DaemonCon *con) {
  const int before = con->AccessLevel();
  con->RefreshPrivileges();
  if (con->AccessLevel() != before) con->SendAccessLevel(0);
}

void privileges_refresh_install() { privileges_set_change_listener(refresh_all); }
