// The requesting side of the session framing, and the stream helpers both
// sides share: the marker search, compression and dropping a body.
#include <zlib.h>

#include <cstring>

#include "daemon/remote/session_framing.h"
#include "daemon/remote/session_wire.h"

namespace {

// Transact sends one framed command and, holding the socket's lock, waits for its reply; it
// returns 0, a local error code or the peer's status. With extended headers, Deflate may replace
// the request body by a compressed one, and a compressed reply is read into the same zipBuffer
// before it is unpacked into the caller's memory. The two can share it because the request has
// been sent before the reply is read. WaitMarker finds the start of the reply, and DropBody
// consumes a body too large for the caller.
constexpr int ZIP_INITIAL_REQUESTING = 16384;

}  // namespace

// A byte that does not complete the pair becomes the new previous, so a repeated first marker byte
// followed by the second is still found. Bytes ahead of the marker are thrown away.
bool CipherSocket::WaitMarker() {
  u8 previous = 0;
  for (;;) {
    u8 byte;
    if (RecvSome(&byte, 1) != 1) return false;
    if (previous == SESSION_MARKER_0 && byte == SESSION_MARKER_1) return true;
    previous = byte;
  }
}

// The compressed form of data in zipBuffer when it is strictly shorter,
// else null (the data go as they are).
const u8 *CipherSocket::Deflate(const u8 *data, u32 length, int initial, u32 *wireLength) {
  if (length <= SESSION_COMPRESS_ABOVE) return nullptr;
  u8 *zip = ReserveBuffer(1, static_cast<int>(length), initial, SESSION_BODY_LIMIT);
  if (!zip) return nullptr;
  // The whole buffer is offered to zlib; output that does not fit makes compress fail, which only
  // means that the body goes uncompressed.
  uLongf packed = static_cast<uLongf>(zipBufferSize);
  if (compress(zip, &packed, data, length) != Z_OK || packed >= length) return nullptr;
  *wireLength = static_cast<u32>(packed);
  return zip;
}

// Reads and discards a body the caller could not take, so the stream stays
// in step; one that is too large or breaks off fails the socket.
bool CipherSocket::DropBody(u32 length) {
  if (length > SESSION_BODY_LIMIT) {
    failed = true;
    return false;
  }
  u8 sink[4096];
  while (length > 0) {
    // A body of 10000 bytes is read as 4096, 4096 and 1808.
    int piece = length < sizeof sink ? static_cast<int>(length) : static_cast<int>(sizeof sink);
    if (RecvAll(sink, piece, false) != piece) {
      failed = true;
      return false;
    }
    length -= static_cast<u32>(piece);
  }
  return true;
}

int CipherSocket::Transact(u16 command, const void *data, u32 length, void *reply,
                           u32 replyCapacity, u32 *replyLength, bool emptyRequestAllowed,
                           bool emptyReplyAllowed) {
  u32 ignoredLength;
  if (!replyLength) replyLength = &ignoredLength;
  *replyLength = 0;
  // A null pointer counts as zero bytes, so the two empty flags decide below whether it is
  // acceptable.
  if (!data) length = 0;
  if (!reply) replyCapacity = 0;
  if (length > SESSION_BODY_LIMIT || replyCapacity > SESSION_BODY_LIMIT) return SESSION_ERR_ARGUMENTS;
  if (length == 0 && !emptyRequestAllowed) return SESSION_ERR_ARGUMENTS;
  if (replyCapacity == 0 && !emptyReplyAllowed) return SESSION_ERR_ARGUMENTS;

  Lock();
  const bool extended = protocolFlags & SESSION_EXTENDED_HEADERS;
  u8 frame[2 + REQUEST_HEADER_EXTENDED] = {SESSION_MARKER_0, SESSION_MARKER_1};
  PutU16(frame + 2, command);
  PutU32(frame + 4, length);
  PutU32(frame + 8, replyCapacity);
  const u8 *body = static_cast<const u8 *>(data);
  u32 wireLength = length;
  int frameLength = 2 + REQUEST_HEADER_BASIC;
  if (extended) {
    const u8 *packed = Deflate(body, length, ZIP_INITIAL_REQUESTING, &wireLength);
    if (packed) {
      bytesSavedSending += length - wireLength;
      body = packed;
    }
    // wireLength still equals length when Deflate declined, so both length fields agree for a
    // plain body.
    PutU32(frame + 12, wireLength);
    PutU32(frame + 16, packed ? BODY_COMPRESSED : 0);
    frameLength = 2 + REQUEST_HEADER_EXTENDED;
  }
  if (Send(frame, frameLength, false) != frameLength ||
      Send(body, static_cast<int>(wireLength), true) != static_cast<int>(wireLength)) {
    Unlock();
    return SESSION_ERR_SEND;
  }

  int result = 0;
  u8 header[REPLY_HEADER_EXTENDED];
  const int headerLength = extended ? REPLY_HEADER_EXTENDED : REPLY_HEADER_BASIC;
  i16 status = 0;
  u32 replyData = 0;
  bool compressed = false;
  if (!WaitMarker() || RecvAll(header, headerLength, false) != headerLength) {
    result = SESSION_ERR_RECEIVE;
  } else {
    // The cast keeps the sign: 0xFFFF on the wire becomes status -1.
    status = static_cast<i16>(GetU16(header));
    replyData = GetU32(header + 2);
    wireLength = replyData;
    if (extended) {
      wireLength = GetU32(header + 6);
      compressed = GetU32(header + 10) & BODY_COMPRESSED;
      if (GetU16(header + 14) != command) {
        result = SESSION_ERR_OTHER_COMMAND;
      } else if (compressed && wireLength == 0) {
        result = SESSION_ERR_LENGTH;
      } else if (compressed &&
                 !ReserveBuffer(1, static_cast<int>(wireLength < SESSION_BODY_LIMIT
                                                        ? wireLength
                                                        : SESSION_BODY_LIMIT + 1),
                                ZIP_INITIAL_REQUESTING, SESSION_BODY_LIMIT)) {
        result = SESSION_ERR_MEMORY;
      } else if (wireLength > replyData || (!compressed && wireLength != replyData)) {
        result = SESSION_ERR_LENGTH;
      }
    }
    // Only the wire bytes are dropped: with room for 64, a reply of 4096 bytes packed into 300
    // discards 300.
    if (result == 0 && replyData > replyCapacity) {
      DropBody(wireLength);
      result = SESSION_ERR_TOO_BIG;
    }
  }
  if (result == 0 && compressed) {
    if (RecvAll(zipBuffer, static_cast<int>(wireLength), true) != static_cast<int>(wireLength)) {
      result = SESSION_ERR_RECEIVE;
    } else {
      bytesSavedReceiving += replyData - wireLength;
      uLongf unpacked = replyData;
      // replyData is known to fit replyCapacity by now, so zlib cannot write past reply; the
      // second test catches a body that unpacks to fewer bytes than announced.
      if (uncompress(static_cast<u8 *>(reply), &unpacked, zipBuffer, wireLength) != Z_OK ||
          unpacked != replyData) {
        result = SESSION_ERR_LENGTH;
      }
    }
  } else if (result == 0 &&
             RecvAll(reply, static_cast<int>(replyData), true) != static_cast<int>(replyData)) {
    result = SESSION_ERR_RECEIVE;
  }
  if (result == 0) *replyLength = replyData;
  Unlock();
  // Local errors outrank the peer's status, and an empty reply is judged only when both are zero.
  if (result != 0) return result;
  if (status != 0) return status;
  if (emptyReplyAllowed) return 0;
  return replyData == 0 ? SESSION_ERR_EMPTY_REPLY : 0;
}
