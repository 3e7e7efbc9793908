// CipherSocket's payload texts in the encoding its connection negotiated.
#include "daemon/remote/cipher_socket.h"
#include "daemon/remote/payload.h"

// Maps a connection's text flags onto the Payload functions, so callers need not know which
// encoding the peer speaks. The narrow flag is tested first and wins when both are set. With
// neither flag set the payload is not touched: the reads give an empty string and false, the
// lengths and sizes give 0.
u32 CipherSocket::TextLengthAt(const u8 *payload, u32 pos, u32 total, int *found) const {
  if (protocolFlags & SESSION_TEXT_NARROW) return PayloadTextLength(payload, pos, total, found);
  if (protocolFlags & SESSION_TEXT_UTF16) return PayloadWideTextLength(payload, pos, total, found);
  *found = 0;
  return 0;
}

u32 CipherSocket::TextSizeAt(const u8 *payload, u32 pos, u32 total, int *found) const {
  u32 length = TextLengthAt(payload, pos, total, found);
  // Lengths leave out the terminator and sizes count it: 5 characters take 6 bytes narrow and 12
  // in UTF-16.
  if (protocolFlags & SESSION_TEXT_NARROW) return length + 1;
  if (protocolFlags & SESSION_TEXT_UTF16) return 2 * length + 2;
  return 0;
}

bool CipherSocket::ReadText(const u8 *payload, u32 pos, u32 total, char *dst, u32 size) const {
  if (protocolFlags & SESSION_TEXT_NARROW) return PayloadReadText(payload, pos, total, dst, size);
  if (protocolFlags & SESSION_TEXT_UTF16) {
    return PayloadReadWideAsText(payload, pos, total, dst, size);
  }
  if (dst && size > 0) dst[0] = '\0';
  return false;
}

bool CipherSocket::ReadTextWide(const u8 *payload, u32 pos, u32 total, u16 *dst,
                                u32 count) const {
  if (protocolFlags & SESSION_TEXT_NARROW) {
    return PayloadReadTextAsWide(payload, pos, total, dst, count);
  }
  if (protocolFlags & SESSION_TEXT_UTF16) return PayloadReadWideText(payload, pos, total, dst, count);
  if (dst && count > 0) dst[0] = 0;
  return false;
}

bool CipherSocket::AppendText(const char *src, u8 *payload, u32 *field, u32 capacity, u32 *pos,
                              u32 max) const {
  if (protocolFlags & SESSION_TEXT_NARROW) {
    return PayloadAppendText(src, payload, field, capacity, pos, max);
  }
  if (protocolFlags & SESSION_TEXT_UTF16) {
    return PayloadAppendTextAsWide(src, payload, field, capacity, pos, max);
  }
  // The caller's field is zeroed, so it does not keep an old value when nothing was appended.
  if (field) *field = 0;
  return false;
}
