// The settings messages of the daemon IPC: 2048 carries one JSON-RPC request
// or its reply (w2 cookie, also the request's "id"; w6 access class; s(w7)
// the text), 2050 and 2051 register and drop a subscription to a settings
// path, 2049 is the daemon's push of a subscribed path's settings, 2052 the
// daemon's protection status and 2053 the status notifications wanted.
//
// Senders take the connection, the sender component id and name first. The
// builder-based ones use the installed RPC object's builder and return 1
// when they sent, 0 when no text could be built (nothing sent).
#pragma once

#include <jansson.h>

#include <cstdarg>

#include "ipc/config_rpc.h"
#include "ipc/ipc_message.h"

class LoopSocket;
class SLoopSocket;

enum : u32 {
  IPC_MSG_JSONRPC = 2048,
  IPC_MSG_SETTINGS_PUSH = 2049,
  IPC_MSG_SUBSCRIBE = 2050,
  IPC_MSG_UNSUBSCRIBE = 2051,
  IPC_MSG_SECURITY_STATUS = 2052,
  IPC_MSG_STATUS_NOTIFY = 2053,
};

// --- 2048 senders (jsonrpc_messages.cpp); a NULL connection sends nothing ---

void ipc_send_jsonrpc(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                      u32 access_class, const char *json);
// Serialises value (kept by the caller); a failed serialisation sends w7 = 0.
void ipc_send_jsonrpc_json(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                           u32 access_class, json_t *value);

// Paths are none-ended lists of strings.
int ipc_send_screen_values_get(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                               u64 transaction_id, const char *const *paths);
int ipc_send_screen_values_get_va(LoopSocket *socket, u32 component_id, const char *name,
                                  u32 cookie, u64 transaction_id, va_list paths);
int ipc_send_screen_values_get_paths(LoopSocket *socket, u32 component_id, const char *name,
                                     u32 cookie, u64 transaction_id, ...);
// Cookie 0, transaction 0.
int ipc_send_screen_values_get_path(LoopSocket *socket, u32 component_id, const char *name,
                                    const char *path);
// Takes over paths (an object of path -> flags wanted).
int ipc_send_value_flags_get(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                             u64 transaction_id, json_t *paths);
// Takes over values (an object of path -> value).
int ipc_send_screen_values_set(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                               u64 transaction_id, json_t *values);
// Up to five typed values; the first none ends them.
int ipc_send_screen_values_set_values(LoopSocket *socket, u32 component_id, const char *name,
                                      u32 cookie, u64 transaction_id, const RpcTypedValue *v1,
                                      const RpcTypedValue *v2 = nullptr,
                                      const RpcTypedValue *v3 = nullptr,
                                      const RpcTypedValue *v4 = nullptr,
                                      const RpcTypedValue *v5 = nullptr);
int ipc_send_screen_values_set_array(LoopSocket *socket, u32 component_id, const char *name,
                                     u32 cookie, u64 transaction_id,
                                     const RpcTypedValue *const *values);
int ipc_send_screen_values_set_todefault(LoopSocket *socket, u32 component_id, const char *name,
                                         u32 cookie, u64 transaction_id, const char *const *paths);
int ipc_send_screen_default_get(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                                const char *const *paths);
int ipc_send_screen_default_get_va(LoopSocket *socket, u32 component_id, const char *name,
                                   u32 cookie, va_list paths);
int ipc_send_screen_default_get_paths(LoopSocket *socket, u32 component_id, const char *name,
                                      u32 cookie, ...);
// Cookie 0.
int ipc_send_screen_default_get_path(LoopSocket *socket, u32 component_id, const char *name,
                                     const char *path);

// --- subscriptions and status (settings_subscription.cpp) ---

void ipc_subscribe_settings(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                            const char *path);
void ipc_unsubscribe_settings(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                              u32 subscription_id);
void ipc_send_msg_2053(LoopSocket *socket, u32 component_id, const char *name, u32 cookie,
                       u64 mask1, u64 mask2, u64 mask3);

// --- unpackers (settings_subscription.cpp) ---

// A 2048 reply of at least 32 bytes without error payload: its class (w6)
// and *json = the text inside the message (none when absent or malformed).
// 7 otherwise: a NULL message (out-parameter untouched), another id, a short
// message, or an error payload (logged).
u32 ipc_unpack_jsonrpc_reply(const IpcMessageHeader *msg, const char **json);
// A 2049 of at least 36 bytes without error payload: its status (w6), the
// text and the subscription id (w8). 7 otherwise, as above.
u32 ipc_unpack_settings_push(const IpcMessageHeader *msg, const char **json, u32 *subscription_id);
// A 2050 reply of at least 32 bytes -> 0 and its subscription id (w6), else
// -1. Frees the message in both cases.
int ipc_unpack_subscribe_reply(IpcMessageHeader *msg, u32 *subscription_id);
// A 2052 of at least 48 bytes without error payload -> true with the cookie
// and the status bits. Frees the message.
bool ipc_unpack_security_status(IpcMessageHeader *msg, u32 *cookie, u64 *status);

// --- synchronous calls on a connection the caller owns (jsonrpc_sync.cpp) ---

// Takes messages until a 2048 or a local message; a 2048 reply of
// access_class gives a path-value iterator over its "result", anything else
// none.
CEJsonRPCIteratorGet *ipc_jsonrpc_wait_result(SLoopSocket *connection, u32 access_class);
CEJsonRPCIteratorGet *ipc_screen_default_get_paths(SLoopSocket *connection, u32 component_id,
                                                   const char *name, u32 cookie, ...);
CEJsonRPCIteratorGet *ipc_value_flags_get(SLoopSocket *connection, u32 component_id,
                                          const char *name, u32 cookie, u64 transaction_id,
                                          json_t *paths);
CEJsonRPCIteratorGet *ipc_screen_values_get_paths(SLoopSocket *connection, u32 component_id,
                                                  const char *name, u32 cookie, u64 transaction_id,
                                                  ...);
// 0 with *errors the set-result iterator (none: every value was set) for a
// class-2 reply; 5000 otherwise.
int ipc_screen_values_set_values(CEJsonRPCIteratorError **errors, SLoopSocket *connection,
                                 u32 component_id, const char *name, u32 cookie, u64 transaction_id,
                                 const RpcTypedValue *v1, const RpcTypedValue *v2 = nullptr,
                                 const RpcTypedValue *v3 = nullptr,
                                 const RpcTypedValue *v4 = nullptr,
                                 const RpcTypedValue *v5 = nullptr);
