// The scanner's side of a client connection on the run-loop thread: new
// connections, cutting the input into requests, identifying the client by
// its first message, the requests whose rows run on this thread, and the
// routing of the others to the queue's lists.
#pragma once

#include <sys/types.h>

#include "ipc/ipc_message.h"

class CRQueue;
class DaemonCon;
class DaemonReq;
class LoopSocket;

// The queue's accept callback: a connection around fd joins the queue,
// within its user's share unless that user administers the scanner.
void crqueue_on_accept(CRQueue *queue, long fd);
// Root, the configured user and the scanner's own user: their clients may
// use every connection of the queue.
bool peer_administers_scanner(uid_t uid);
// The queue's read callback: every whole message of the connection's input
// becomes a request; a closed connection runs its close callbacks and
// leaves the queue.
void crqueue_on_read(CRQueue *queue, LoopSocket *connection);
// Lets go of connections closed in an earlier loop pass; also for the
// scanner's shutdown, once its loop has stopped.
void crqueue_release_closed();

// 0 when the client is (or now becomes) identified, 1 when refused (the
// error reply has been sent).
int daemon_identify_client(DaemonCon *con, const IpcMessageHeader *msg);
// An identified client speaks for the kind it identified as: a later
// message claiming another component id (other than the second id of the
// same program) has word 3 set to the kind's own, so that routing and every
// handler see the kept one.
void daemon_hold_to_kind(DaemonCon *con, DaemonReq *request);
// The daemon's configured user; -1 while it runs as root only.
i32 daemon_configured_uid();

// Where a request of the identified client goes: list 0 or 1, each in the
// order requests came. List 1 serves on-access verdicts: only
// clients that may use it (fast_allowed: not bounded by the resource
// table) get there, for the types whose rows say so and from on-access
// agents.
struct RequestRoute {
  unsigned list;
};
RequestRoute request_route(const IpcMessageHeader *msg, bool detached, bool fast_allowed);
// Whether a scan request of an on-access agent asks to run detached from
// its connection.
bool request_is_detached_scan(const IpcMessageHeader *msg);
// Whether word 3 names one of the on-access agents.
bool request_from_onaccess(const IpcMessageHeader *msg);

// The read path's periodic check (the resource table's): started frames
// past their time, users back under their budget, users far above it.
void crqueue_on_tick(CRQueue *queue);

// A message longer than the resource table allows the connection's client
// (IPC_FRAME_MAX for root and privileged clients) closes the connection
// (event 0x1510007B, Reason "BIG"), as does a frame of a client the table
// bounds that does not finish in its time. Descriptors a connection may
// have passed that no whole message took yet are a row of the table too:
// one more closes the connection (Reason "FDS"). Descriptors no message
// took are closed when the input holds no part of a message for the second
// time since they came. The door's events are written at most once a
// minute per reason and user.
