// The request dispatcher: the one switch from a queued request's type to
// its handler, run on a scan worker thread. Handlers answer the client
// themselves; types nobody serves get the "REQ<type>" error reply.
#pragma once

#include "ipc/ipc_message.h"

class ConfigSnapshot;
class DaemonCon;
class DaemonReq;
struct ScanWorker;

// source_list: the list the request came from for a worker of every list,
// else -1. The handler gets the request's descriptor, which the request
// still owns (it is closed when the request is released).
void dispatch_request(int source_list, DaemonReq *request, ScanWorker *worker,
                      ConfigSnapshot *snapshot);

// 1: answers {24, 1, handle, 0, 0, 0}.
void ping_request(DaemonCon *con, const IpcMessageHeader *msg);
