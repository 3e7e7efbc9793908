// The catalogue's packet reader: old-format OpenPGP packet headers, version 3
// signature packets and literal data packets. Offsets are 64-bit and every
// field is checked against the packet body before it is read, so no pointer
// is ever formed past the data.
#include <cstring>

#include "update/catalogue/catalogue.h"

namespace {

constexpr u8 TAG_SIGNATURE = 2;
constexpr u8 TAG_LITERAL = 11;

u32 read_be(const u8 *p, u32 n) {
  u32 value = 0;
  for (u32 i = 0; i < n; i++) value = value << 8 | p[i];
  return value;
}

// A packet body as offsets into the data; [pos, end) lies inside the data.
struct Body {
  const u8 *data;
  u64 pos;
  u64 end;

  bool has(u64 n) const { return pos + n <= end; }
  const u8 *take(u64 n) {
    const u8 *p = data + pos;
    pos += n;
    return p;
  }
};

bool read_signature(Body body, catalogue_packets *out) {
  if (!body.has(2) || body.take(1)[0] != 3) return false;
  u32 hashed_length = body.take(1)[0];
  if (!body.has(hashed_length + 8 + 1 + 1 + 2)) return false;
  out->hashed = body.take(hashed_length);
  out->hashed_length = hashed_length;
  memcpy(out->key_id, body.take(8), 8);
  out->public_key_algorithm = body.take(1)[0];
  out->hash_algorithm = body.take(1)[0];
  out->hash_left16 = static_cast<u16>(read_be(body.take(2), 2));
  out->signature_mpi_length = static_cast<u32>(body.end - body.pos);
  out->signature_mpis = body.data + body.pos;
  return true;
}

bool read_literal(Body body, catalogue_packets *out) {
  if (!body.has(2)) return false;
  body.take(1);  // format, not examined
  u32 name_length = body.take(1)[0];
  if (name_length >= sizeof out->file_name || !body.has(name_length + 4)) return false;
  memcpy(out->file_name, body.take(name_length), name_length);
  out->file_name[name_length] = '\0';
  out->date = read_be(body.take(4), 4);
  out->literal_length = static_cast<u32>(body.end - body.pos);
  out->literal = body.data + body.pos;
  return true;
}

// Reads the packet at *cursor and moves it past the body, which may lie
// beyond the data. Returns 0 or 1.
int read_packet(const u8 *data, u64 size, u64 *cursor, catalogue_packets *out) {
  u64 pos = *cursor;
  if (pos >= size) return 1;
  u8 header = data[pos++];
  if ((header & 0xc0) != 0x80) return 1;
  u32 length_type = header & 3;
  if (length_type == 3) return 1;
  u64 length_bytes = length_type == 0 ? 1 : length_type == 1 ? 2 : 4;
  if (pos + length_bytes > size) return 1;
  u64 body_length = read_be(data + pos, static_cast<u32>(length_bytes));
  pos += length_bytes;
  u64 end = pos + body_length;
  *cursor = end;
  u8 tag = (header >> 2) & 0x0f;
  if (tag != TAG_SIGNATURE && tag != TAG_LITERAL) return 0;
  if (end > size) return 1;
  // Fields land in a copy so a failing packet leaves no partial record.
  catalogue_packets next = *out;
  Body body{data, pos, end};
  bool ok = tag == TAG_SIGNATURE ? read_signature(body, &next) : read_literal(body, &next);
  if (!ok) return 1;
  *out = next;
  return 0;
}

}  // namespace

int catalogue_read_packets(const u8 *data, u32 size, catalogue_packets *out, bool parse_only) {
  memset(out, 0, sizeof *out);
  int result = 0;
  u64 cursor = 0;
  while (result == 0 && cursor < size) result = read_packet(data, size, &cursor, out);
  return parse_only ? 0 : result;
}
