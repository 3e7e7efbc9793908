// The data-session requests: the serving side's handlers for write, read
// and close, and the requesting side's operations that send them. Command
// numbers are the callers' choice.
#pragma once

#include "daemon/remote/cipher_socket.h"
#include "platform/types.h"

class SessionHandleTable;
class CSessionData;

// Statuses of the data requests.
enum : u32 {
  DATA_DONE = 0,
  DATA_NO_SESSION = 2,  // unknown handle, another connection's, closed or not logged in
  DATA_FAILED = 3,      // write or close failed, or the read does not fit
  DATA_READ_FAILED = 4,
};

// Each handler answers a well-formed request with a reply payload and
// returns 0; a missing argument, a request shorter than its fixed part, a
// reply room below the reply's fixed part or a data range outside the
// request give -2 and no reply.
int ServeWriteData(const u8 *request, u32 requestLength, u8 *reply, u32 replyCapacity,
                   u32 *replyLength, SessionHandleTable *table, CSessionData *session);
int ServeReadData(const u8 *request, u32 requestLength, u8 *reply, u32 replyCapacity,
                  u32 *replyLength, SessionHandleTable *table, CSessionData *session);
int ServeCloseData(const u8 *request, u32 requestLength, u8 *reply, u32 replyCapacity,
                   u32 *replyLength, SessionHandleTable *table, CSessionData *session);

// Requesting side: the reply's status, a negative transport code, -105
// for memory, -108 for bad arguments, SESSION_ERR_SHORT_REPLY for a reply
// shorter than the words read.
int SessionWriteData(u16 command, CipherSocket *socket, u32 handle, const void *data, u32 length,
                     u32 *written, u32 *error);
// Also -1000 when more data came than dstSize (dstSize bytes copied) and
// -1001 when the reply's data item is malformed.
int SessionReadData(u16 command, CipherSocket *socket, u32 handle, void *dst, u32 dstSize,
                    u32 *got, u32 *error);
int SessionCloseData(u16 command, CipherSocket *socket, u32 handle, u32 flag, u32 *error);
// The reply's word 1.
int SessionCallWord(CipherSocket *socket, u16 command, u32 value);
// Repeats the one-word request while the reply says more is to come and
// *stop reads 0; the final status, with *result from a status of 0.
int SessionPoll(CipherSocket *socket, u16 command, u32 value, u32 *result, const int *stop);
