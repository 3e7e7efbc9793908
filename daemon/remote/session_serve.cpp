// The serving side of the session framing: one request at a time handed to
// the connection's handler, and the two key commands answered here.
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "daemon/remote/session_data.h"
#include "daemon/remote/session_framing.h"
#include "daemon/remote/session_wire.h"
#include "platform/str.h"

namespace {

constexpr u32 INPUT_ROOM = 128 * 1024;
constexpr u32 OUTPUT_ROOM = 128 * 1024;
constexpr int ZIP_INITIAL_SERVING = 131072;
// ServeOne's result when the loop goes on.
constexpr int KEEP_SERVING = 100;

// Replaces *buffer by one of size bytes; false when that fails.
bool Regrow(u8 **buffer, u32 *room, u32 size) {
  // The old contents are dropped, so this may run only before a body is read into the buffer. On
  // failure the pointer is null and the room 0, which the final free in Serve accepts.
  free(*buffer);
  *buffer = static_cast<u8 *>(malloc(size));
  *room = *buffer ? size : 0;
  return *buffer != nullptr;
}

}  // namespace

// Sends marker, header and body, returning 0 or -3 when either part is not sent in full. The
// extended header adds the length on the wire, the compression flag and the command to the basic
// status and length.
int CipherSocket::SendReply(i16 status, u16 command, const u8 *data, u32 length) {
  u8 frame[2 + REPLY_HEADER_EXTENDED] = {SESSION_MARKER_0, SESSION_MARKER_1};
  PutU16(frame + 2, static_cast<u16>(status));
  PutU32(frame + 4, length);
  u32 wireLength = length;
  int frameLength = 2 + REPLY_HEADER_BASIC;
  if (protocolFlags & SESSION_EXTENDED_HEADERS) {
    // A null result means that the body goes out as it is, with the compression flag left at 0.
    const u8 *packed = Deflate(data, length, ZIP_INITIAL_SERVING, &wireLength);
    if (packed) {
      bytesSavedSending += length - wireLength;
      data = packed;
    }
    PutU32(frame + 8, wireLength);
    PutU32(frame + 12, packed ? BODY_COMPRESSED : 0);
    PutU16(frame + 16, command);
    frameLength = 2 + REPLY_HEADER_EXTENDED;
  }
  if (Send(frame, frameLength, false) != frameLength ||
      Send(data, static_cast<int>(wireLength), true) != static_cast<int>(wireLength)) {
    return -3;
  }
  return 0;
}

// One request after its marker, under the mutex: the loop's result, or
// KEEP_SERVING.
int CipherSocket::ServeOne(SessionHandler handler, CSessionData *context, u8 **input,
                           u32 *inputSize, u8 **output, u32 *outputSize) {
  // The header form follows the negotiated flags, not anything in the stream, so both ends must
  // change it between the same two requests.
  const bool extended = protocolFlags & SESSION_EXTENDED_HEADERS;
  u8 header[REQUEST_HEADER_EXTENDED];
  const int headerLength = extended ? REQUEST_HEADER_EXTENDED : REQUEST_HEADER_BASIC;
  // Returning 0 here makes Serve end with 0, as it does when no further marker comes.
  if (RecvAll(header, headerLength, false) != headerLength) return 0;
  const u16 command = GetU16(header);
  const u32 dataLength = GetU32(header + 2);
  const u32 replyCapacity = GetU32(header + 6);
  u32 wireLength = dataLength;
  bool compressed = false;
  if (extended) {
    wireLength = GetU32(header + 10);
    compressed = GetU32(header + 14) & BODY_COMPRESSED;
    if (dataLength > SESSION_BODY_LIMIT) return -2;
    // A compressed body may not be longer than its data, and a plain one must match it: 3000 bytes
    // of data with 40 on the wire pass only with the compression flag set.
    if (wireLength > dataLength || (!compressed && wireLength != dataLength)) return -2;
    if (compressed && wireLength == 0) return -2;
    if (compressed && !ReserveBuffer(1, static_cast<int>(wireLength), ZIP_INITIAL_SERVING,
                                     SESSION_BODY_LIMIT)) {
      return -1;
    }
  }
  // Checked before the sum and the allocations below, which rely on both sizes being bounded.
  if (dataLength > SESSION_BODY_LIMIT || replyCapacity > SESSION_BODY_LIMIT) return -2;
  // The two extra bytes hold the zeros written after the body, enough to end narrow or UTF-16
  // text. Growth goes straight to the limit, so each buffer is enlarged at most once per Serve
  // call.
  if (dataLength + 2 > *inputSize && !Regrow(input, inputSize, SESSION_BODY_LIMIT + 2)) return -1;
  if (replyCapacity > *outputSize && !Regrow(output, outputSize, SESSION_BODY_LIMIT)) return -1;

  if (compressed) {
    if (RecvAll(zipBuffer, static_cast<int>(wireLength), true) != static_cast<int>(wireLength)) {
      return 0;
    }
    bytesSavedReceiving += dataLength - wireLength;
    uLongf unpacked = dataLength;
    // uncompress writes no more than the size it is given; a body that unpacks to fewer bytes than
    // the header announced is rejected too.
    if (uncompress(*input, &unpacked, zipBuffer, wireLength) != Z_OK || unpacked != dataLength) {
      return -2;
    }
  } else if (RecvAll(*input, static_cast<int>(dataLength), true) !=
             static_cast<int>(dataLength)) {
    return 0;
  }
  (*input)[dataLength] = 0;
  (*input)[dataLength + 1] = 0;

  int outcome = KEEP_SERVING;
  i16 status = 0;
  u32 replyLength = 0;
  char password[256];
  // True once password holds the new key; until the reply is sent, the connection keeps its
  // current one.
  bool rekey = false;
  if (command == SESSION_CMD_DEFAULT_KEY) {
    rekey = SessionDefaultPassword(password, sizeof password);
  } else if (command == SESSION_CMD_PASSWORD_KEY) {
    rekey = context != nullptr;
    if (rekey) StrCopy(password, sizeof password, context->GetPassword());
  } else {
    int handled = handler ? handler(command, *input, dataLength, *output, replyCapacity,
                                    &replyLength, context)
                          : -2;
    // The values -1, -4 and -6 end the loop after the reply, and Serve returns 1, 2 or 3 for them.
    // The first is answered with status 0, the others with their own value.
    if (handled == -1) {
      outcome = 1;
    } else if (handled == -4) {
      status = -4;
      outcome = 2;
    } else if (handled == -6) {
      status = -6;
      outcome = 3;
    } else {
      // Only the low 16 bits travel: 99 arrives as 99, but 65537 would arrive as 1.
      status = static_cast<i16>(static_cast<u16>(handled));
    }
  }
  // Without a password to switch to, the command is refused and the connection goes on under its
  // old key.
  if ((command == SESSION_CMD_DEFAULT_KEY || command == SESSION_CMD_PASSWORD_KEY) && !rekey) {
    status = SESSION_ERR_KEY_REFUSED;
  }
  // A length past the buffer the handler was given cannot be real data.
  if (replyLength > SESSION_BODY_LIMIT || replyLength > *outputSize) {
    replyLength = 0;
    // An error status from the handler is kept; only a success is turned into the oversize error.
    if (status == 0) status = SESSION_ERR_REPLY_OVERSIZE;
  }
  int sent = SendReply(status, command, *output, replyLength);
  // The reply has to leave under the old key, since the requester changes its key only after
  // reading status 0. A failed send leaves the key alone.
  if (sent == 0 && rekey) {
    SetKey(password);
    loginKey = command == SESSION_CMD_DEFAULT_KEY ? 2 : 1;
  }
  explicit_bzero(password, sizeof password);
  // A send failure takes precedence over the outcome the handler asked for.
  return sent != 0 ? sent : outcome;
}

// Both buffers live for the whole call and are reused from request to request; ServeOne may
// replace them, hence the pointers to them.
int CipherSocket::Serve(SessionHandler handler, CSessionData *context) {
  u32 inputSize = 0, outputSize = 0;
  u8 *input = nullptr, *output = nullptr;
  // Stays -1 when one of the first two allocations fails.
  int result = -1;
  if (Regrow(&input, &inputSize, INPUT_ROOM + 2) && Regrow(&output, &outputSize, OUTPUT_ROOM)) {
    do {
      // The wait comes before Lock, so the loop does not hold the mutex while it waits for the
      // next request.
      if (!WaitMarker()) {
        result = 0;
        break;
      }
      Lock();
      result = ServeOne(handler, context, &input, &inputSize, &output, &outputSize);
      Unlock();
    } while (result == KEEP_SERVING);
  }
  free(input);
  free(output);
  return result;
}

int ServeSession(CipherSocket *socket, SessionHandler handler, CSessionData *context) {
  return socket ? socket->Serve(handler, context) : -1;
}
