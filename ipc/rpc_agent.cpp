// The RPC object of every program but the daemon: each request travels to
// the daemon in message 2048 over a connection of its own.
#include <cstdlib>
#include <cstring>

#include "ipc/config_rpc.h"
#include "ipc/daemon_discovery.h"
#include "ipc/jsonrpc_messages.h"
#include "ipc/loop_socket.h"
#include "platform/proc_utils.h"
#include "platform/qor_time.h"
#include "platform/wipe.h"

int rpc_agent_reply_timeout_ms = 30000;

namespace {

bool is_local(const IpcMessageHeader *m) {
  return m->id >= IPC_MSG_LOCAL_CLOSED && m->id <= IPC_MSG_LOCAL_WAIT_FAILED;
}

// The reply, or the local message that ended the wait (the connection
// closed, the time limit passed or waiting failed), whose cause is logged.
IpcMessageHeader *await_reply(SLoopSocket *connection) {
  const u64 deadline = qor_clock_ms() + static_cast<u64>(rpc_agent_reply_timeout_ms);
  for (;;) {
    const u64 now = qor_clock_ms();
    const int left = now < deadline ? static_cast<int>(deadline - now) : 0;
    IpcMessageHeader *m = connection->ReceiveMessage(left);
    if (m->id == IPC_MSG_JSONRPC) return m;
    if (is_local(m)) {
      ipc_msg_log_error(m);
      return m;
    }
    free(m);
  }
}

}  // namespace

RPCAgent::RPCAgent(const char *product, u32 component_id, const char *component_name)
    : RPCCommon(product), component_id_(component_id), component_name_(component_name) {}

int RPCAgent::Carry(const char *text, u32 access_class, bool typed, char **reply) {
  SLoopSocket *connection = daemon_connect_sync(6, 1);
  if (!connection) return RPC_E_FAILED;
  if (!text) {
    connection->Unref();
    return RPC_E_FAILED;
  }
  ipc_send_jsonrpc(connection, component_id_, typed ? component_name_ : nullptr, 0, access_class,
                   text);
  IpcMessageHeader *m = await_reply(connection);
  const char *json = nullptr;
  int result = kWrongClass;
  if (ipc_unpack_jsonrpc_reply(m, &json) == access_class && json) {
    *reply = strdup_or_abort(json);
    result = 0;
  }
  // The reply may carry the values of secret settings.
  free_wiped(m, m->size);
  connection->Unref();
  return result;
}
