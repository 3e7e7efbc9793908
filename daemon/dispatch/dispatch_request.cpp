// The dispatcher: a request's row, its access rule checked, its handler
// called on the thread the row names.
#include "daemon/dispatch/dispatch.h"

#include <cerrno>
#include <cstdlib>

#include "daemon/core/daemon_con.h"
#include "daemon/dispatch/read_path.h"
#include "daemon/dispatch/request_table.h"
#include "platform/event_log_args.h"

namespace {

bool identified_as_one_of(DaemonCon *con, const std::array<u32, 3> &kinds) {
  const ClientKind *kind = con->Kind();
  if (!kind || !kind->own_user) return false;
  for (u32 id : kinds)
    if (id != 0 && id == kind->client_id) return true;
  return false;
}

bool own_user_peer(DaemonCon *con) {
  const uid_t peer = con->Identity().uid;
  return peer == 0 || static_cast<i32>(peer) == daemon_configured_uid();
}

bool admits(Caller caller, const AccessRule &rule, DaemonCon *con) {
  switch (caller) {
    case Caller::kNoOne:
      return false;
    case Caller::kAnyClient:
      return true;
    case Caller::kPrivileged:
      return con && con->AccessLevel() > 0;
    case Caller::kIdentifiedAs:
      return con && identified_as_one_of(con, rule.kinds);
    case Caller::kRootIdentifiedAs:
      return con && con->Identity().uid == 0 && identified_as_one_of(con, rule.kinds);
    case Caller::kOwnUserPeer:
      return con && own_user_peer(con);
    case Caller::kDesktopClient:
      return con && con->IsGui();
  }
  return false;
}

void run(const RequestRow &row, const RequestCall &call) {
  if (!request_admits(row.access, call.con)) {
    const EventLogArgErrno reason("Reason", EPERM);
    daemon_reply_error(call.con, call.msg, row.refused_event, &reason, nullptr);
    return;
  }
  row.handler(call);
}

}  // namespace

bool request_admits(const AccessRule &rule, DaemonCon *con) {
  return admits(rule.caller, rule, con) || admits(rule.or_caller, rule, con);
}

void ping_request(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_send(con, msg->id, msg->sender_value, nullptr, nullptr, 0);
}

void dispatch_request(int source_list, DaemonReq *request, ScanWorker *worker,
                      ConfigSnapshot *snapshot) {
  const RequestRow *row = request_row(request->Type());
  if (!row) return daemon_reply_unknown_type(request->Con(), request->Message());
  if (row->runs_on == RunsOn::kLoopThread) abort();
  run(*row, {source_list, request, request->Con(), request->Message(), worker, snapshot});
}

bool dispatch_on_loop_thread(DaemonReq *request) {
  const RequestRow *row = request_row(request->Type());
  if (!row || row->runs_on != RunsOn::kLoopThread) return false;
  run(*row, {-1, request, request->Con(), request->Message(), nullptr, nullptr});
  return true;
}
