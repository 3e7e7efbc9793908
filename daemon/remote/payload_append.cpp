// Building session payloads: appending byte blocks and texts after the
// fixed part, with an overrun that poisons every later append.
#include <cstring>
#include <vector>

#include "daemon/remote/payload.h"
#include "platform/charset.h"
#include "platform/str.h"

namespace {

// The checks every append starts with. Returns true when the item may be
// written at *pos; otherwise *field is set as the failure requires.
bool append_start(const void *src, u8 *payload, u32 *field, u32 capacity, u32 *pos) {
  if (!payload || !src || !pos || capacity == 0 || capacity > PAYLOAD_LIMIT) {
    *field = 0;
    return false;
  }
  if (*pos >= capacity) {
    *field = capacity;
    return false;
  }
  return true;
}

u32 room(u32 capacity, u32 pos, u32 max) {
  u32 left = capacity - pos;
  return max != 0 && max < left ? max : left;
}

}  // namespace

bool PayloadAppendBytes(const void *src, u32 length, u8 *payload, u32 *field, u32 capacity,
                        u32 *pos) {
  if (!field) return false;
  if (!payload || !src || !pos || capacity == 0 || capacity > PAYLOAD_LIMIT) {
    *field = 0;
    return false;
  }
  if (length <= PAYLOAD_LIMIT && *pos < capacity && length <= capacity - *pos) {
    *field = *pos;
    if (length > 0) memcpy(payload + *pos, src, length);
    *pos += length;
    return true;
  }
  *field = capacity;
  if (*pos < capacity) memset(payload + *pos, 0, capacity - *pos);
  *pos = capacity;
  return false;
}

bool PayloadAppendText(const char *src, u8 *payload, u32 *field, u32 capacity, u32 *pos,
                       u32 maxBytes) {
  if (!field || !append_start(src, payload, field, capacity, pos)) return false;
  char *dst = reinterpret_cast<char *>(payload + *pos);
  StrCopy(dst, room(capacity, *pos, maxBytes), src);
  *field = *pos;
  *pos += static_cast<u32>(strlen(dst)) + 1;
  return true;
}

bool PayloadAppendWcsAsText(const wchar_t *src, u8 *payload, u32 *field, u32 capacity, u32 *pos,
                            u32 maxBytes) {
  if (!field || !append_start(src, payload, field, capacity, pos)) return false;
  char *dst = reinterpret_cast<char *>(payload + *pos);
  WcsToStr(src, dst, room(capacity, *pos, maxBytes));
  *field = *pos;
  *pos += static_cast<u32>(strlen(dst)) + 1;
  return true;
}

bool PayloadAppendTextAsWide(const char *src, u8 *payload, u32 *field, u32 capacity, u32 *pos,
                             u32 maxUnits) {
  if (!field || !append_start(src, payload, field, capacity, pos)) return false;
  if (capacity - *pos == 1) {
    *field = capacity;
    payload[*pos] = 0;
    *pos = capacity;
    return false;
  }
  // Items need not be aligned: convert in aligned memory, then copy the
  // units out little-endian.
  u32 units = (capacity - *pos) / 2;
  if (maxUnits != 0 && maxUnits < units) units = maxUnits;
  std::vector<u16> text(units);
  StrToUtf16(src, text.data(), units);
  size_t length = Utf16Len(text.data());
  u8 *dst = payload + *pos;
  for (size_t i = 0; i <= length; i++) {
    dst[2 * i] = static_cast<u8>(text[i]);
    dst[2 * i + 1] = static_cast<u8>(text[i] >> 8);
  }
  *field = *pos;
  *pos += static_cast<u32>(2 * length + 2);
  return true;
}
