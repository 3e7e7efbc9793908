// Message 2048 on the way to the daemon: one JSON-RPC request text, built
// by the installed RPC object's builder, with its access class.
#include "ipc/jsonrpc_messages.h"

#include <cstdlib>

#include "ipc/ipc_builder.h"
#include "platform/wipe.h"

namespace {

// Passed to the generic PathsRequest, which needs the method name from its caller; the values get
// and set-to-default senders call builder methods of their own instead.
constexpr const char *kDefaultGet = "_CE.rpc_api.screen_default_get";

// Sends text (overwritten and freed here: a write carries the values) -> 1,
// or 0 when there is none or no socket.
int send_text(LoopSocket *socket, u32 component_id, const char *name, u32 cookie, u32 access_class,
              char *text) {
  // The callers build the text while evaluating the arguments, before the socket is looked at.
  // With no socket the text therefore exists and still has to be released here; with no text,
  // free_wiped is given null.
  if (!text || !socket) {
    free_wiped(text);
    return 0;
  }
  // The send reports nothing back, so the 1 below means that the text was passed on, not that the
  // daemon received it. The text is destroyed right afterwards, so the callee must not keep the
  // pointer.
  ipc_send_jsonrpc(socket, component_id, name, cookie, access_class, text);
  free_wiped(text);
  return 1;
}

}  // namespace

void ipc_send_jsonrpc(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                      u32 access_class, const char *json) {
  if (!socket) return;
  // The 32 bytes are eight 4-byte words, w0 to w7, and strings follow them. For "{}" sent under
  // the name "scache", w7 is 32 and the name starts at 32 + 3 = 35, after the text and its
  // terminator.
  IpcBuilder b(IPC_MSG_JSONRPC, 32);
  b.Word(2, cookie).Word(6, access_class).String(7, json).Send(socket, component_id, name);
}

void ipc_send_jsonrpc_json(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                           u32 access_class, json_t *value) {
  if (!socket) return;
  // Without JSON_ENCODE_ANY, jansson refuses a top-level value that is not an array or object. A
  // null text is still sent, with w7 = 0, whereas send_text would send nothing.
  char *text = value ? json_dumps(value, JSON_ENCODE_ANY) : nullptr;
  ipc_send_jsonrpc(socket, component_id, name, cookie, access_class, text);
  free_wiped(text);
}

int ipc_send_screen_values_get(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                               u64 transaction_id, const char *const *paths) {
  return send_text(socket, component_id, name, cookie, RPC_CLASS_VALUES_GET,
                   rpc_api_builder()->ValuesGetPaths(cookie, transaction_id, paths));
}

// The caller keeps charge of va_start and va_end. Once this returns, the position of the list is
// unspecified, so it must not be read again.
int ipc_send_screen_values_get_va(LoopSocket *socket, u32 component_id, const char *name,
                                  u32 cookie, u64 transaction_id, va_list paths) {
  return send_text(socket, component_id, name, cookie, RPC_CLASS_VALUES_GET,
                   rpc_build_screen_values_get_va(cookie, transaction_id, paths));
}

// The paths must end with a null pointer, written as nullptr: a plain 0 is an int and may not be
// read back as a pointer.
int ipc_send_screen_values_get_paths(LoopSocket *socket, u32 component_id, const char *name,
                                     u32 cookie, u64 transaction_id, ...) {
  va_list ap;
  va_start(ap, transaction_id);
  const int sent =
      ipc_send_screen_values_get_va(socket, component_id, name, cookie, transaction_id, ap);
  va_end(ap);
  return sent;
}

int ipc_send_screen_values_get_path(LoopSocket *socket, u32 component_id, const char *name,
                                    const char *path) {
  // The senders walk a list up to its null entry, so a single path needs this second slot. A null
  // path makes the list empty.
  const char *const paths[] = {path, nullptr};
  return ipc_send_screen_values_get(socket, component_id, name, 0, 0, paths);
}

// Ownership of paths passes to the text builder before send_text tests the socket, so the caller
// must not use or release it afterwards, even when 0 comes back.
int ipc_send_value_flags_get(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                             u64 transaction_id, json_t *paths) {
  return send_text(socket, component_id, name, cookie, RPC_CLASS_VALUE_FLAGS_GET,
                   rpc_build_value_flags_get(paths, cookie, transaction_id));
}

// As with the flags request, values is given up in every case, including a missing socket.
int ipc_send_screen_values_set(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                               u64 transaction_id, json_t *values) {
  return send_text(socket, component_id, name, cookie, RPC_CLASS_VALUES_SET,
                   rpc_build_screen_values_set(values, cookie, transaction_id));
}

int ipc_send_screen_values_set_values(LoopSocket *socket, u32 component_id, const char *name,
                                      u32 cookie, u64 transaction_id, const RpcTypedValue *v1,
                                      const RpcTypedValue *v2, const RpcTypedValue *v3,
                                      const RpcTypedValue *v4, const RpcTypedValue *v5) {
  return send_text(socket, component_id, name, cookie, RPC_CLASS_VALUES_SET,
                   rpc_build_screen_values_set_typed(cookie, transaction_id, v1, v2, v3, v4, v5));
}

// The array holds pointers and ends at the first null one, so it has no limit of five as the
// variant with separate arguments does.
int ipc_send_screen_values_set_array(LoopSocket *socket, u32 component_id, const char *name,
                                     u32 cookie, u64 transaction_id,
                                     const RpcTypedValue *const *values) {
  return send_text(socket, component_id, name, cookie, RPC_CLASS_VALUES_SET,
                   rpc_build_screen_values_set_list(cookie, transaction_id, values));
}

int ipc_send_screen_values_set_todefault(LoopSocket *socket, u32 component_id, const char *name,
                                         u32 cookie, u64 transaction_id, const char *const *paths) {
  return send_text(socket, component_id, name, cookie, RPC_CLASS_SET_TO_DEFAULT,
                   rpc_api_builder()->SetToDefaultPaths(cookie, transaction_id, paths));
}

// Takes no transaction id, unlike the values get, and travels under an access class of its own.
int ipc_send_screen_default_get(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                                const char *const *paths) {
  return send_text(socket, component_id, name, cookie, RPC_CLASS_DEFAULT_GET,
                   rpc_api_builder()->PathsRequest(cookie, kDefaultGet, 0, paths));
}

int ipc_send_screen_default_get_va(LoopSocket *socket, u32 component_id, const char *name,
                                   u32 cookie, va_list paths) {
  return send_text(socket, component_id, name, cookie, RPC_CLASS_DEFAULT_GET,
                   rpc_build_screen_default_get_va(cookie, paths));
}

int ipc_send_screen_default_get_paths(LoopSocket *socket, u32 component_id, const char *name,
                                      u32 cookie, ...) {
  va_list ap;
  // va_start has to name the last fixed parameter, which is cookie here and transaction_id in the
  // values get.
  va_start(ap, cookie);
  const int sent = ipc_send_screen_default_get_va(socket, component_id, name, cookie, ap);
  va_end(ap);
  return sent;
}

int ipc_send_screen_default_get_path(LoopSocket *socket, u32 component_id, const char *name,
                                     const char *path) {
  const char *const paths[] = {path, nullptr};
  return ipc_send_screen_default_get(socket, component_id, name, 0, paths);
}
