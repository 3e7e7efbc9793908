// Reading session payloads: range checks, bounded copies and texts in
// either encoding.
#include "daemon/remote/payload.h"

#include <cstring>
#include <vector>

#include "platform/charset.h"
#include "platform/str.h"

namespace {

// Reads byte ranges and texts out of a payload whose offsets and lengths come from the sender. The
// text readers first have a length function check the start and find the terminator before total;
// only then do they copy or convert, and on failure they store an empty text. Byte ranges take the
// separate path through PayloadRangeValid. UTF-16 units are put together here from two bytes, low
// byte first, so a text may start at an odd offset.
u16 unit_at(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }

// Where a read may start: pos not 0, payload set, total within the limit
// and pos below it.
bool text_start_valid(const u8 *payload, u32 pos, u32 total) {
  return pos != 0 && payload && total <= PAYLOAD_LIMIT && pos < total;
}

// The UTF-16 text at pos, copied to aligned memory with its terminator.
std::vector<u16> wide_text(const u8 *payload, u32 pos, u32 units) {
  std::vector<u16> text(units + 1, 0);
  for (u32 i = 0; i < units; i++) text[i] = unit_at(payload + pos + 2 * i);
  return text;
}

}  // namespace

bool PayloadRangeValid(const u8 *payload, u32 offset, u32 length, u32 total) {
  // Each value is held to the limit before the addition, so the sum stays within 2 MiB and can't
  // wrap. Otherwise offset 0xffffffff with length 2 would add up to 1 and pass.
  return payload && offset <= PAYLOAD_LIMIT && length <= PAYLOAD_LIMIT && total <= PAYLOAD_LIMIT &&
         (length == 0 || offset != 0) && offset + length <= total;
}

bool PayloadCopy(const u8 *payload, u32 offset, u32 length, u32 total, void *dst) {
  if (!dst || !PayloadRangeValid(payload, offset, length, total)) return false;
  if (length > 0) memcpy(dst, payload + offset, length);
  return true;
}

bool PayloadCopyBounded(const u8 *payload, u32 offset, u32 length, u32 total, void *dst,
                        u32 dstSize) {
  // The whole range must be valid, even the part that dstSize cuts off. A cut copy still returns
  // true.
  if (!dst || !PayloadRangeValid(payload, offset, length, total)) return false;
  u32 n = length < dstSize ? length : dstSize;
  if (n > 0) memcpy(dst, payload + offset, n);
  return true;
}

bool PayloadFindText(const u8 *payload, u32 pos, u32 total, u32 *length) {
  *length = 0;
  if (!payload || pos >= total) return false;
  const void *zero = memchr(payload + pos, 0, total - pos);
  if (!zero) return false;
  *length = static_cast<u32>(static_cast<const u8 *>(zero) - (payload + pos));
  return true;
}

bool PayloadFindWideText(const u8 *payload, u32 pos, u32 total, u32 *length) {
  *length = 0;
  if (!payload || pos >= total) return false;
  // Halving drops an odd last byte, so no unit reaches past total: from 21 to 27 there are three
  // units, at 21, 23 and 25.
  u32 units = (total - pos) / 2;
  for (u32 i = 0; i < units; i++) {
    if (unit_at(payload + pos + 2 * i) == 0) {
      *length = i;
      return true;
    }
  }
  return false;
}

u32 PayloadTextLength(const u8 *payload, u32 pos, u32 total, int *found) {
  u32 length = 0;
  *found = text_start_valid(payload, pos, total) && PayloadFindText(payload, pos, total, &length);
  // An empty text also has length 0; only *found tells it from a missing one.
  return length;
}

u32 PayloadWideTextLength(const u8 *payload, u32 pos, u32 total, int *found) {
  u32 length = 0;
  *found =
      text_start_valid(payload, pos, total) && PayloadFindWideText(payload, pos, total, &length);
  return length;
}

bool PayloadReadText(const u8 *payload, u32 pos, u32 total, char *dst, u32 dstSize) {
  if (!dst || dstSize == 0) return false;
  int found;
  PayloadTextLength(payload, pos, total, &found);
  if (!found) {
    dst[0] = '\0';
    return false;
  }
  // StrCopy gets no source length. It can rely on the terminator just found inside the payload.
  StrCopy(dst, dstSize, reinterpret_cast<const char *>(payload + pos));
  return true;
}

bool PayloadReadWideText(const u8 *payload, u32 pos, u32 total, u16 *dst, u32 count) {
  if (!dst || count == 0) return false;
  int found;
  u32 length = PayloadWideTextLength(payload, pos, total, &found);
  // One unit is kept back for the terminator, so count 1 stores only that. When nothing was found
  // n is 0 and the line after the loop writes the empty text.
  u32 n = found ? (length < count - 1 ? length : count - 1) : 0;
  for (u32 i = 0; i < n; i++) dst[i] = unit_at(payload + pos + 2 * i);
  dst[n] = 0;
  return found;
}

bool PayloadReadWideAsText(const u8 *payload, u32 pos, u32 total, char *dst, u32 size) {
  if (!dst || size == 0) return false;
  int found;
  u32 length = PayloadWideTextLength(payload, pos, total, &found);
  if (!found) {
    dst[0] = '\0';
    return false;
  }
  // The temporary vector lives until the end of this statement, so its data outlasts the
  // conversion.
  Utf16ToStr(wide_text(payload, pos, length).data(), dst, size);
  return true;
}

bool PayloadReadTextAsWide(const u8 *payload, u32 pos, u32 total, u16 *dst, u32 count) {
  if (!dst || count == 0) return false;
  int found;
  PayloadTextLength(payload, pos, total, &found);
  if (!found) {
    dst[0] = 0;
    return false;
  }
  StrToUtf16(reinterpret_cast<const char *>(payload + pos), dst, count);
  return true;
}
