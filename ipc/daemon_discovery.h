// Finding and reaching the daemon: the discovery block that its scanner
// process publishes in System V shared memory (keyed by the daemon program's
// path, platform/daemon_globals.h), connecting to the socket it names with a
// number of tries one second apart, and the synchronous request that waits
// for its reply.
#pragma once

#include <sys/types.h>

#include "ipc/ipc_message.h"
#include "platform/types.h"

class SLoopSocket;

// Seconds; above 0 the connect does not block and the connection gets
// receive and send time-outs of this many seconds. 0 (initial): a blocking
// connect without time-outs.
extern int agent_timeout;

enum : u32 {
  DAEMON_BLOCK_SIZE = 512,
  DAEMON_BLOCK_VERSION_AT = 256,
  DAEMON_PROTOCOL_VERSION = 0x10205,
};

// The process's 512-byte copy of the block (socket path at byte 0, a first
// byte 0 marking an abstract name), or NULL when the daemon is not
// available. Without creator_out a copy taken before is returned as it is;
// with it the block is read again and its creator's process id stored.
const char *daemon_address_from_shm(pid_t *creator_out);
// The creator of the block the copy was taken from; 0 before any copy.
pid_t daemon_block_creator();

// A connected descriptor, or -1 with the last error set. At most tries
// connects (one when tries <= 0), one second apart; the peer must be root or
// the block's creator. *address_out receives the copy of the block whenever
// an address was found.
int daemon_connect_try(int tries, const char **address_out);
// daemon_connect_try; with report set a failure is written to the event log.
int daemon_connect(int tries, int report);
// A new synchronous socket (one reference) owning the connection, or NULL.
SLoopSocket *daemon_connect_sync(int tries, int report);

// Sends one request and waits for the reply whose word 1 equals reply_id:
// 0 with *reply_out the reply (free() it), or 1 when no connection could be
// made or the answer carried an error (written to the event log). Without
// reply_out nothing is awaited. Without a connection a new one is made
// (6 tries, reported) and released afterwards. The payload is consumed.
int ipc_request(u32 component_id, const char *name, u32 id, u32 *header, buffer *payload,
                u32 reply_id, IpcMessageHeader **reply_out, SLoopSocket *connection, int fd);
// Takes messages until one with reply_id (0, *reply_out = it) or one with an
// error payload (1, logged, *reply_out = NULL); others are discarded.
// Returns 0 at once when reply_out is NULL or already holds a message.
int ipc_wait_reply(SLoopSocket *socket, u32 reply_id, IpcMessageHeader **reply_out);
