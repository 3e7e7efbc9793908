// The requesting side's data-session operations.
#include <cstdlib>
#include <cstring>

#include "daemon/remote/data_requests.h"
#include "daemon/remote/payload.h"
#include "daemon/remote/session_framing.h"
#include "daemon/remote/session_wire.h"

namespace {

// Sends the data-session requests over a CipherSocket and turns the replies into a status and
// output values. A request is a run of 32-bit words: word 0 holds the length of the fixed part,
// the next ones the handle or value and further fields, and a write puts its data behind them.
// Each operation checks its arguments, calls Transact (the poll possibly several times), passes a
// negative result on and checks the reply length before it reads a word. Word 1 of a reply carries
// the status or answer; the meaning of the later words depends on the command.
constexpr u32 WRITE_LIMIT = SESSION_BODY_LIMIT - 512;
constexpr u32 READ_REPLY_SLACK = 532;

// Word index of a reply that holds at least words + 1 words.
bool Holds(u32 replyLength, u32 index) { return replyLength >= 4 * (index + 1); }

}  // namespace

int SessionWriteData(u16 command, CipherSocket *socket, u32 handle, const void *data, u32 length,
                     u32 *written, u32 *error) {
  // The limit also keeps length + 16 from wrapping, so the buffer has room for the four words and
  // the data.
  if (!socket || !data || length > WRITE_LIMIT) return SESSION_ERR_ARGUMENTS;
  const u32 size = length + 16;
  u8 *request = static_cast<u8 *>(malloc(size));
  if (!request) return SESSION_ERR_MEMORY;
  PutU32(request, 16);
  PutU32(request + 4, handle);
  u32 offsetField = 0, pos = 16;
  PayloadAppendBytes(data, length, request, &offsetField, size, &pos);
  PutU32(request + 8, offsetField);
  PutU32(request + 12, length);
  u8 reply[128] = {};
  u32 replyLength = 0;
  int result = socket->Transact(command, request, size, reply, sizeof reply, &replyLength, false,
                                false);
  free(request);
  if (result < 0) return result;
  // Word 3 is the last one read, so at least 16 bytes must have come; otherwise the zeros that
  // reply started with would pass for an answer.
  if (!Holds(replyLength, 3)) return SESSION_ERR_SHORT_REPLY;
  if (written) *written = GetU32(reply + 8);
  if (error) *error = GetU32(reply + 12);
  return static_cast<int>(GetU32(reply + 4));
}

int SessionReadData(u16 command, CipherSocket *socket, u32 handle, void *dst, u32 dstSize,
                    u32 *got, u32 *error) {
  if (!socket || dstSize > SESSION_BODY_LIMIT - READ_REPLY_SLACK) return SESSION_ERR_ARGUMENTS;
  const u32 room = dstSize + READ_REPLY_SLACK;
  u8 *reply = static_cast<u8 *>(calloc(room, 1));
  if (!reply) return SESSION_ERR_MEMORY;
  u8 request[12];
  PutU32(request, 12);
  PutU32(request + 4, handle);
  PutU32(request + 8, dstSize);
  u32 replyLength = 0;
  int result =
      socket->Transact(command, request, sizeof request, reply, room, &replyLength, false, false);
  if (result >= 0 && !Holds(replyLength, 4)) result = SESSION_ERR_SHORT_REPLY;
  if (result >= 0) {
    // The error is word 2 here, while a write reply has the count there and the error in word 3.
    const u32 status = GetU32(reply + 4), offset = GetU32(reply + 12), length = GetU32(reply + 16);
    if (got) *got = length;
    if (error) *error = GetU32(reply + 8);
    if (status != 0) {
      result = static_cast<int>(status);
    } else if (!PayloadRangeValid(reply, offset, length, replyLength)) {
      if (got) *got = 0;
      result = -1001;
    } else {
      // With dstSize 10 and length 64, 10 bytes are copied and the result is -1000. With length 0
      // nothing is copied and the result is 0, which is how the end of the data shows.
      u32 copied = length < dstSize ? length : dstSize;
      if (copied) PayloadCopyBounded(reply, offset, length, replyLength, dst, dstSize);
      if (got) *got = copied;
      result = length > dstSize ? -1000 : 0;
    }
  }
  free(reply);
  return result;
}

int SessionCloseData(u16 command, CipherSocket *socket, u32 handle, u32 flag, u32 *error) {
  if (!socket) return SESSION_ERR_ARGUMENTS;
  u8 request[12];
  PutU32(request, 12);
  PutU32(request + 4, handle);
  PutU32(request + 8, flag);
  u8 reply[1024] = {};
  u32 replyLength = 0;
  int result = socket->Transact(command, request, sizeof request, reply, sizeof reply,
                                &replyLength, false, false);
  if (result < 0) return result;
  if (!Holds(replyLength, 2)) return SESSION_ERR_SHORT_REPLY;
  if (error) *error = GetU32(reply + 8);
  return static_cast<int>(GetU32(reply + 4));
}

namespace {

// One one-word exchange into a 128-byte reply: the transport result.
int CallWord(CipherSocket *socket, u16 command, u32 value, u8 *reply, u32 *replyLength) {
  u8 request[8];
  PutU32(request, 8);
  PutU32(request + 4, value);
  // Cleared before each exchange, so a poll does not see words left from its previous round.
  memset(reply, 0, 128);
  return socket->Transact(command, request, sizeof request, reply, 128, replyLength, false,
                          false);
}

}  // namespace

int SessionCallWord(CipherSocket *socket, u16 command, u32 value) {
  if (!socket) return SESSION_ERR_ARGUMENTS;
  u8 reply[128];
  u32 replyLength = 0;
  int result = CallWord(socket, command, value, reply, &replyLength);
  if (result < 0) return result;
  if (!Holds(replyLength, 1)) return SESSION_ERR_SHORT_REPLY;
  return static_cast<int>(GetU32(reply + 4));
}

int SessionPoll(CipherSocket *socket, u16 command, u32 value, u32 *result, const int *stop) {
  if (!result) return 10;
  *result = 0;
  if (!socket) return SESSION_ERR_ARGUMENTS;
  u8 reply[128];
  u32 replyLength = 0;
  for (;;) {
    int sent = CallWord(socket, command, value, reply, &replyLength);
    if (sent < 0) return sent;
    if (!Holds(replyLength, 4)) return SESSION_ERR_SHORT_REPLY;
    const u32 status = GetU32(reply + 4);
    const bool more = status == 1 && GetU32(reply + 16) != 0;
    // stop is looked at after the reply, so at least one exchange takes place, and a null stop
    // means exactly one. A poll that ends with status 1 leaves *result at 0.
    if (!more || !stop || *stop != 0) {
      if (status == 0) *result = GetU32(reply + 8);
      return static_cast<int>(status);
    }
  }
}
