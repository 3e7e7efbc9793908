// Synchronous JSON-RPC calls over message 2048 on a connection the caller
// owns: send, then wait for the reply of the same class.
#include <cstdlib>

#include "ipc/jsonrpc_messages.h"
#include "ipc/loop_socket.h"
#include "platform/wipe.h"

namespace {

// A closed range test, so a local close, a time-out and a failed wait all count as the end of the
// wait.
bool is_local(const IpcMessageHeader *m) {
  return m->id >= IPC_MSG_LOCAL_CLOSED && m->id <= IPC_MSG_LOCAL_WAIT_FAILED;
}

// The next 2048, or the local message that ends the wait (a failing wait
// would otherwise be retried for ever).
IpcMessageHeader *next_reply(SLoopSocket *connection) {
  for (;;) {
    // No time limit: apart from a reply, only the connection closing or the wait failing gets out
    // of this loop.
    IpcMessageHeader *m = connection->ReceiveMessage(-1);
    if (m->id == IPC_MSG_JSONRPC || is_local(m)) return m;
    // Messages with other ids are dropped here, so nothing else that arrives on this connection
    // during a call survives it.
    free(m);
  }
}

}  // namespace

// Takes the first 2048 as the answer and does not compare cookies, so calls on one connection must
// run one after another. Null stands for a closed connection, a failed wait, a reply of another
// class and a reply without text alike; the message is consumed in each case.
CEJsonRPCIteratorGet *ipc_jsonrpc_wait_result(SLoopSocket *connection, u32 access_class) {
  IpcMessageHeader *m = next_reply(connection);
  const char *json = nullptr;
  CEJsonRPCIteratorGet *it = nullptr;
  if (ipc_unpack_jsonrpc_reply(m, &json) == access_class && json)
    it = rpc_reply_get_iterator(json, nullptr);
  free_wiped(m, m->size);  // the values of secret settings may be in it
  return it;
}

CEJsonRPCIteratorGet *ipc_screen_default_get_paths(SLoopSocket *connection, u32 component_id,
                                                   const char *name, u32 cookie, ...) {
  va_list ap;
  va_start(ap, cookie);
  const int sent = ipc_send_screen_default_get_va(connection, component_id, name, cookie, ap);
  // The send has read the variable arguments by now, and the wait needs none of them.
  va_end(ap);
  // After a failed send there is no reply to expect, and waiting for one has no time limit.
  return sent ? ipc_jsonrpc_wait_result(connection, RPC_CLASS_DEFAULT_GET) : nullptr;
}

CEJsonRPCIteratorGet *ipc_value_flags_get(SLoopSocket *connection, u32 component_id,
                                          const char *name, u32 cookie, u64 transaction_id,
                                          json_t *paths) {
  const int sent =
      ipc_send_value_flags_get(connection, component_id, name, cookie, transaction_id, paths);
  return sent ? ipc_jsonrpc_wait_result(connection, RPC_CLASS_VALUE_FLAGS_GET) : nullptr;
}

CEJsonRPCIteratorGet *ipc_screen_values_get_paths(SLoopSocket *connection, u32 component_id,
                                                  const char *name, u32 cookie, u64 transaction_id,
                                                  ...) {
  va_list ap;
  va_start(ap, transaction_id);
  const int sent =
      ipc_send_screen_values_get_va(connection, component_id, name, cookie, transaction_id, ap);
  va_end(ap);
  return sent ? ipc_jsonrpc_wait_result(connection, RPC_CLASS_VALUES_GET) : nullptr;
}

// Returns 0 once a reply of the right class with text has come, and RPC_E_FAILED otherwise. 0 does
// not say that the values were accepted: what the reply reports is left to *errors, which is
// written only in that case.
int ipc_screen_values_set_values(CEJsonRPCIteratorError **errors, SLoopSocket *connection,
                                 u32 component_id, const char *name, u32 cookie, u64 transaction_id,
                                 const RpcTypedValue *v1, const RpcTypedValue *v2,
                                 const RpcTypedValue *v3, const RpcTypedValue *v4,
                                 const RpcTypedValue *v5) {
  if (!ipc_send_screen_values_set_values(connection, component_id, name, cookie, transaction_id, v1,
                                         v2, v3, v4, v5))
    return RPC_E_FAILED;
  // Waits here rather than through ipc_jsonrpc_wait_result, because this reply is read with the
  // error iterator.
  IpcMessageHeader *m = next_reply(connection);
  const char *json = nullptr;
  int result = RPC_E_FAILED;
  if (ipc_unpack_jsonrpc_reply(m, &json) == RPC_CLASS_VALUES_SET && json) {
    *errors = rpc_reply_error_iterator(json, nullptr);
    result = 0;
  }
  free(m);
  return result;
}
