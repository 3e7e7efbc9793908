// The clients' quarantine requests and the wrappers the quarantine upload
// reads objects and information through.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class CStream;
class DaemonCon;

// 2, with the passed descriptor (-1 when none).
void quar_request(DaemonCon *con, const IpcMessageHeader *msg, int fd);
// 3
void quar_chadd_request(DaemonCon *con, const IpcMessageHeader *msg, int fd);
// 44
void quar_user_request(DaemonCon *con, const IpcMessageHeader *msg);

// Writes the object's bytes into out (the engine opens and closes it),
// looking in dir when given: 0 or the engine's result, which is also the
// thread's last error.
u32 quar_object_read(u32 id_low, u32 id_high, CStream *out, const char *dir);
// The engine's answer to an information request (request 4065) of length
// bytes: 0 or the engine's result (7015 when it offers no such request,
// 7009 or 6003 when answer is too small), also the thread's last error.
u32 quar_object_query(const char *request, u32 length, void *answer, u32 answer_size);
