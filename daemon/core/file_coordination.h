// File coordination: before the scanner goes on with a request about a file,
// the connected coordinators (client kind "coordinator") decide on it. The
// request is parked and asked about in message 125; the first coordinator
// to answer puts it back into the request queue with its decision, or
// drops it; unanswered, it comes back after one to two seconds.
//
// Message 125, both ways: {size, 125, coordination id, sender, 0, 0, kind or
// decision in the low byte of word 6, path offset, length of the attached
// request message, its offset}, then the path with its NUL and the request.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;
class DaemonReq;

// Word 6 of the daemon's messages.
enum : u8 {
  FILE_COORDINATION_QUESTION = 0,
  FILE_COORDINATION_DONE = 1,
};

// Parks request and asks every coordinator about path -> 1 when one took
// the question (the caller drops the request: it comes back through the
// queue with DaemonReq flags saying what was decided), 0 when none is
// connected or took it (the caller goes on without coordination).
int file_coordination_request(DaemonReq *request, const char *path);

// Sends message 125 of kind with id, path (none: no path) and a copy of
// request (none: no copy) to every coordinator -> 1 when one took it.
int file_coordination_send(u8 kind, u32 id, const char *path, const IpcMessageHeader *request);

// 125 from a coordinator: the decision about a parked request. Codes 0, 1
// and 6 drop it; 2 and 4 scan it and have "done" sent once it was served;
// 3 answers it unscanned; 5 scans it; 7 and above give it back as not yet
// coordinated. An answer under 40 bytes is ignored. An answer for an id no
// longer parked re-queues the request copy it carries for the coordinator's
// own connection, when that copy lies wholly inside the answer; otherwise
// "done" goes back.
void file_coordination_reply_handle(DaemonCon *con, const IpcMessageHeader *msg);

// How many requests are parked now.
size_t file_coordination_pending();
