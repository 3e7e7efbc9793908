// The request dispatcher: finds a request's row in the request table
// (request_table.h), checks its access rule and calls its handler. Handlers
// answer the client themselves; a refused request gets the EPERM error reply
// and types nobody serves the "REQ<type>" one.
#pragma once

#include "ipc/ipc_message.h"

class ConfigSnapshot;
class DaemonCon;
class DaemonReq;
struct ScanWorker;

// On a scan worker. source_list: the list the request came from for a
// worker of every list, else -1. The handler gets the request's descriptor,
// which the request still owns (it is closed when the request is released).
// A type whose row runs on the run-loop thread is never queued: it aborts.
void dispatch_request(int source_list, DaemonReq *request, ScanWorker *worker,
                      ConfigSnapshot *snapshot);

// On the run-loop thread as the request is read: serves it when its row
// says it runs there and returns true; false for the others, which are
// queued.
bool dispatch_on_loop_thread(DaemonReq *request);

// At the door, as the request is read and while its connection is there:
// false when one of its fields carries a tag its client may not set (the
// row's field rules); the refusal's error reply has been sent, as for a
// refused access rule.
bool dispatch_fields_admitted(DaemonReq *request);

// 1: answers {24, 1, handle, 0, 0, 0}.
void ping_request(DaemonCon *con, const IpcMessageHeader *msg);
