// Interim body: answers as for an unknown type (event and error reply).
#include "daemon/mgmt/interim_requests.h"

#include "daemon/core/daemon_con.h"

void sva_response_request(DaemonReq *request) {
  daemon_reply_unknown_type(request->Con(), request->Message());
}
