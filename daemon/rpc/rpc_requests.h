// The configuration RPC of local clients, daemon side: request 2048 hands
// one JSON-RPC call to the configuration engine; 2050 watches a settings
// path, whose changes are pushed to the client as message 2049 with the
// path's current value; 2051 removes a watch, one of the client's own or,
// for a privileged client, any. A connection's watches end with it.
//
// The messages are made after the change, apart from its writer. A
// connection holding more than kRpcWatchMessagesMark unsent bytes gets no
// new change message: its watches are sent their path's latest value once
// it has drained, so changes made meanwhile fold into one message per
// watch, and what a client that does not read makes the scanner keep stays
// one value per watched path.
//
// A client without privileges may call only the reading methods and, unless
// it runs as the daemon's own user, sees secrets masked, in answers and in
// pushes alike.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/types.h"

class DaemonCon;
struct IpcMessageHeader;

void jsonrpc_request(DaemonCon *con, const IpcMessageHeader *msg);
void rpc_register_callback_request(DaemonCon *con, const IpcMessageHeader *msg);
void rpc_unregister_callback_request(DaemonCon *con, const IpcMessageHeader *msg);

// The unsent bytes of a connection above which its watches' messages fold.
constexpr size_t kRpcWatchMessagesMark = 64u << 10;

// Removes connection's watch id -> 0, or -1 when connection has no such
// watch. With any_connection, the watch of whichever connection holds it.
int rpc_callback_remove(DaemonCon *connection, u32 id, bool any_connection = false);

// Whether answers to con go out unmasked: a privileged client, or one
// identified as a kind that runs as the daemon's own user.
bool rpc_client_sees_secrets(DaemonCon *con);

// The id a watch takes after id: the next number, wrapping to 0 before
// 0xFFFFFFFF, which is never handed out.
u32 rpc_callback_id_after(u32 id);
// Ends the thread that makes the watches' change messages, which reads the
// settings: before the settings engine is taken down. Watches made or
// changed after it get no more messages.
void rpc_watches_stop();

// Takes the next watch id.
u32 rpc_callback_next_id();
// How many watches are live: all, or those held by the connections of uid
// that counted admits.
size_t rpc_callback_count();
size_t rpc_callback_count_of_user(uid_t uid, bool (*counted)(DaemonCon *con));
