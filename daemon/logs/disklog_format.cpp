// Encoding and checking of disk-log file and record headers.
#include "daemon/logs/disklog_format.h"

#include <cstring>

namespace {

// Shifting bytes together makes the result independent of the host's byte order and of p's
// alignment. Each byte is widened to u32 first, since a promoted int would overflow at << 24 once
// p[3] reaches 0x80. The bytes 78 F3 9B CF give 0xCF9BF378.
u32 load32(const u8 *p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

u64 load64(const u8 *p) { return static_cast<u64>(load32(p)) | static_cast<u64>(load32(p + 4)) << 32; }

void store32(u8 *p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// Low word first, as load64 expects; the cast drops the upper half.
void store64(u8 *p, u64 v) {
  store32(p, static_cast<u32>(v));
  store32(p + 4, static_cast<u32>(v >> 32));
}

}  // namespace

// The offsets are packed: end_of_data sits at 12, where a compiler would normally pad the struct
// to 16. Copying the struct in one piece would therefore not give this layout.
void disklog_encode_file_header(const disklog_file_header &h, u8 out[DISKLOG_FILE_HEADER_SIZE]) {
  store32(out + 0, h.magic);
  store32(out + 4, h.header_length);
  store32(out + 8, h.record_count);
  store64(out + 12, h.end_of_data);
  store64(out + 20, h.created);
  store64(out + 28, h.last_write);
  store64(out + 36, h.last_flag_change);
  store32(out + 44, h.next_value);
  store32(out + 48, h.deleted_count);
  store32(out + 52, h.file_flags);
}

disklog_file_header disklog_decode_file_header(const u8 in[DISKLOG_FILE_HEADER_SIZE]) {
  disklog_file_header h;
  h.magic = load32(in + 0);
  h.header_length = load32(in + 4);
  h.record_count = load32(in + 8);
  h.end_of_data = load64(in + 12);
  h.created = load64(in + 20);
  h.last_write = load64(in + 28);
  h.last_flag_change = load64(in + 36);
  h.next_value = load32(in + 44);
  h.deleted_count = load32(in + 48);
  h.file_flags = load32(in + 52);
  return h;
}

void disklog_encode_record_header(const disklog_record_header &h,
                                  u8 out[DISKLOG_RECORD_HEADER_SIZE]) {
  store32(out + 0, h.magic);
  store32(out + 4, h.total_length);
  store32(out + 8, h.header_length);
  store32(out + 12, h.kind);
  store32(out + 16, h.id);
  store64(out + 20, h.time);
  store32(out + 28, h.flags);
  store32(out + 32, h.value);
}

disklog_record_header disklog_decode_record_header(const u8 in[DISKLOG_RECORD_HEADER_SIZE]) {
  disklog_record_header h;
  h.magic = load32(in + 0);
  h.total_length = load32(in + 4);
  h.header_length = load32(in + 8);
  h.kind = load32(in + 12);
  h.id = load32(in + 16);
  h.time = load64(in + 20);
  h.flags = load32(in + 28);
  h.value = load32(in + 32);
  return h;
}

bool disklog_decode_usable_file_header(const u8 *in, u64 n, i64 file_size,
                                       disklog_file_header *out) {
  // Eight bytes cover the magic and the length field, the least needed to learn how long the
  // header is.
  if (n < 8 || load32(in) != DISKLOG_FILE_MAGIC) return false;
  const u32 length = load32(in + 4);
  if (length < DISKLOG_FILE_HEADER_MIN) return false;
  // With a length of 52, bytes 52 to 55 already belong to the first record, so they are not copied
  // and file_flags decodes as 0. A length of 60 still reads only the 56 known bytes.
  const u64 present = length < DISKLOG_FILE_HEADER_SIZE ? length : DISKLOG_FILE_HEADER_SIZE;
  if (n < present) return false;
  u8 raw[DISKLOG_FILE_HEADER_SIZE] = {};
  memcpy(raw, in, present);
  const disklog_file_header h = disklog_decode_file_header(raw);
  if (!disklog_file_header_usable(h, file_size)) return false;
  *out = h;
  return true;
}

bool disklog_file_header_usable(const disklog_file_header &h, i64 file_size) {
  // file_size is tested for a negative value before the cast, which would turn -1 into a huge
  // limit.
  return h.magic == DISKLOG_FILE_MAGIC && h.header_length >= DISKLOG_FILE_HEADER_MIN &&
         h.end_of_data >= h.header_length && file_size >= 0 &&
         h.end_of_data <= static_cast<u64>(file_size);
}

bool disklog_record_header_sound(const disklog_record_header &h) {
  // Both bounds matter to callers: total_length - header_length cannot wrap, and a walk that steps
  // by total_length moves at least 36 bytes, so it cannot stand still.
  return h.header_length >= DISKLOG_RECORD_HEADER_SIZE && h.header_length <= h.total_length;
}

bool disklog_parse_record_header(const void *record, u32 length, u8 *delivered, u8 *deleted,
                                 u32 *id) {
  // Only the length and the magic are checked here, not the record's own length fields. The
  // outputs stay untouched when the result is false.
  if (!record || length < DISKLOG_RECORD_HEADER_SIZE) return false;
  const disklog_record_header h = disklog_decode_record_header(static_cast<const u8 *>(record));
  if (h.magic != DISKLOG_RECORD_MAGIC) return false;
  if (delivered) *delivered = (h.flags & DISKLOG_RECORD_DELIVERED) ? 1 : 0;
  if (deleted) *deleted = (h.flags & DISKLOG_RECORD_DELETED) ? 1 : 0;
  if (id) *id = h.id;
  return true;
}
