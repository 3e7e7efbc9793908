// The configuration RPC of local clients, daemon side: request 2048 hands
// one JSON-RPC call to the configuration engine; 2050 watches a settings
// path, whose every change is pushed to the client as message 2049 with the
// path's current value; 2051 removes a watch, one of the client's own or,
// for a privileged client, any. A connection's watches end with it.
//
// A client without privileges may call only the reading methods and, unless
// it runs as the daemon's own user, sees secrets masked, in answers and in
// pushes alike.
#pragma once

#include <cstddef>

#include "platform/types.h"

class DaemonCon;
struct IpcMessageHeader;

void jsonrpc_request(DaemonCon *con, const IpcMessageHeader *msg);
void rpc_register_callback_request(DaemonCon *con, const IpcMessageHeader *msg);
void rpc_unregister_callback_request(DaemonCon *con, const IpcMessageHeader *msg);

// The configuration engine's change callback: key is the watch's id.
int rpc_callback_notify(const void *change, void *key);
// Removes connection's watch id -> 0, or -1 when connection has no such
// watch. With any_connection, the watch of whichever connection holds it.
int rpc_callback_remove(DaemonCon *connection, u32 id, bool any_connection = false);

// Whether answers to con go out unmasked: a privileged client, or one
// identified as a kind that runs as the daemon's own user.
bool rpc_client_sees_secrets(DaemonCon *con);

// The id a watch takes after id: the next number, wrapping to 0 before
// 0xFFFFFFFF, which is never handed out.
u32 rpc_callback_id_after(u32 id);
// Takes the next watch id.
u32 rpc_callback_next_id();
// How many watches are live, all or those of connection.
size_t rpc_callback_count();
size_t rpc_callback_count_of(DaemonCon *connection);
