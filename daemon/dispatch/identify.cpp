// Identifying a client by the component id of its first message, the
// own-user check of the agents, the welcome of each kind, and holding its
// later messages to the kind it identified as.
#include <cstring>

#include "daemon/core/daemon_con.h"
#include "daemon/core/door_events.h"
#include "daemon/dispatch/read_path.h"
#include "daemon/guests/sva_machines.h"
#include "daemon/observers/ce_general.h"
#include "daemon/observers/ce_registry.h"
#include "daemon/auth/privileges.h"
#include "daemon/stats/security_status.h"
#include "daemon/tasks/scheduler.h"
#include "ipc/ipc_catalogue.h"
#include "platform/event_log.h"

namespace {

constexpr u32 kEventClientRefused = 0x151000C0;
constexpr u32 kMessageUnknownAgent = 0x15100128;
constexpr u32 kCodeUnknownAgent = 0x15100101;
constexpr u32 kMessageWrongUser = 0x15100005;

// The refusal's reply, and its event at the pace of the door's events: a
// connection may name a wrong kind in every message it sends.
void refuse(DaemonCon *con, const IpcMessageHeader *msg, u32 message_id, const char *agent,
            u32 code, bool name_in_reply) {
  EventLogArg agent_arg("Agent", agent);
  if (name_in_reply) {
    daemon_reply_error(con, msg, message_id, &agent_arg, nullptr);
  } else {
    daemon_reply_error(con, msg, message_id, nullptr, nullptr);
  }
  if (!door_event_due(con, name_in_reply ? "KIND" : "OWN_USER")) return;
  EventLogArg reason("Reason", EventCode{code});
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventClientRefused, &agent_arg,
                  &reason);
}

void send_security_status(DaemonCon *con) {
  u64 word;
  {
    std::lock_guard<std::mutex> hold(security_status_lock);
    word = security_status;
  }
  security_status_send(con, static_cast<u32>(word), static_cast<u32>(word >> 32));
}

void welcome(DaemonCon *con, const ClientKind *kind) {
  switch (kind->client_id) {
    case CLIENT_ID_GUI:
      if (privileges_flag() == 0) ce_privileges_reload();
      con->MarkGui();
      con->RefreshPrivileges();
      con->SendAccessLevel(0);
      if (Scheduler *scheduler = scheduler_get_current()) {
        scheduler->RaiseEvent(SCHED_EVENT_GUI_CONNECTED);
        scheduler->Unref();
      }
      send_security_status(con);
      break;
    case CLIENT_ID_MDM:
      mdm_close_callback_install(con);
      break;
    case CLIENT_ID_CTL:
    case CLIENT_ID_PROXY:
      con->RefreshPrivileges();
      break;
    case CLIENT_ID_SYSCON:
      sva_machines_notify(con);
      break;
    case CLIENT_ID_ZALG2:
      if (daemon_self) ipc_send_msg_99(daemon_self, CLIENT_ID_DAEMON, "daemon", CLIENT_ID_ZALG2);
      break;
    default:
      break;
  }
}

}  // namespace

i32 daemon_configured_uid() {
  if (!ce_general) return -1;
  CEGeneral *general = ce_general->Get();
  const i32 uid = ce_general_uid(general);
  general->Unref();
  return uid;
}

int daemon_identify_client(DaemonCon *con, const IpcMessageHeader *msg) {
  if (con->Kind()) return 0;
  const ClientKind *kind = client_kind_find(msg->component_id);
  if (!kind) {
    const char *name = msg->name_offset ? daemon_msg_string(msg, msg->name_offset) : nullptr;
    refuse(con, msg, kMessageUnknownAgent, name ? name : "unknown", kCodeUnknownAgent, true);
    return 1;
  }
  const uid_t peer = con->Identity().uid;
  if (kind->own_user && peer != 0 && static_cast<i32>(peer) != daemon_configured_uid()) {
    refuse(con, msg, kMessageWrongUser, kind->name, kMessageWrongUser, false);
    return 1;
  }
  // Read once here, on the loop's thread, before any request of the
  // connection is queued: what a peer without privileges names is opened
  // with exactly the user and groups it connected with.
  con->SetPeer(peer_credentials_read(static_cast<int>(con->Fd())));
  if (!con->SetKind(kind)) return 0;
  event_log_printf(5, EVENT_CLASS_DEBUG, "debug", "Agent %s accepted", kind->name);
  if (crqueue) crqueue->JoinGroup(kind->client_id, con);
  welcome(con, kind);
  return 0;
}

void daemon_hold_to_kind(DaemonCon *con, DaemonReq *request) {
  const ClientKind *kind = con->Kind();
  if (!kind || request->ClientId() == kind->client_id) return;
  // The other id of the same program (two kinds share a name) is its own.
  const ClientKind *claimed = client_kind_find(request->ClientId());
  if (claimed && strcmp(claimed->name, kind->name) == 0 && claimed->own_user == kind->own_user)
    return;
  request->SetWord(3, kind->client_id);
}
