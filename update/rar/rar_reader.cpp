// The archive side of the RAR reader: the marker search, main and file
// headers, the input refill with the entry cipher, window output and the
// extraction driver that hands the packed data to a decoder.
#include "update/rar/rar_reader.h"

#include <cstdlib>
#include <cstring>

#include "platform/crc32.h"
#include "platform/qor_file.h"
#include "update/rar/rar_internal.h"

namespace {

// Walks the headers of an archive and drives the decoding of its entries. Opening finds the marker
// and sets up the reader; each step to the next entry reads one header, and extraction then seeks
// to the packed data, sets the counters and the cipher, and stores or decodes. Input arrives
// through the refill, which also decrypts, and decoded output leaves through the window flush,
// which feeds the sink and the CRC. In a solid archive, extraction first decodes the entries in
// between.
constexpr u8 kMarker[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr size_t kSearchSize = 32768;
constexpr size_t kMainHeaderSize = 13;
constexpr size_t kFileHeaderSize = 32;
constexpr u8 kMainHeaderType = 0x73;
constexpr u8 kFileHeaderType = 0x74;

constexpr u16 kArchiveVolume = 0x01;
constexpr u16 kArchiveSolid = 0x08;

constexpr u16 kEntryContinuedFromPrevious = 0x01;
constexpr u16 kEntryContinuesInNext = 0x02;
constexpr u16 kEntryEncrypted = 0x04;
constexpr u16 kEntrySolid = 0x10;
// All three bits must be set, so the test compares the masked value with the whole mask; 0x60
// alone is not a directory.
constexpr u16 kEntryDirectory = 0xE0;

u16 get16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 get32(const u8 *p) {
  return p[0] | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

// Reads exactly length bytes: RAR_OK, RAR_READ_FAILED or RAR_CORRUPT (short).
int read_exact(_qor_file_t_ *file, void *buf, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = qor_file_read(file, static_cast<u8 *>(buf) + done, length - done);
    if (n < 0) return RAR_READ_FAILED;
    if (n == 0) return RAR_CORRUPT;
    done += static_cast<size_t>(n);
  }
  return RAR_OK;
}

bool seek_to(com_data *rar, i64 position) {
  if (qor_file_seek(rar->source, position, 0) != position) {
    // This error sticks: while it is set, rar_next_entry and rar_extract_entry_to refuse to go on.
    rar->error = RAR_READ_FAILED;
    return false;
  }
  return true;
}

void free_reader(com_data *rar) {
  if (!rar) return;
  free(rar->input);
  free(rar->window);
  free(rar);
}

// Reads the file header at the current position into the entry fields.
int read_file_header(com_data *rar) {
  u8 head[kFileHeaderSize];
  const i64 header_start = qor_file_seek(rar->source, 0, 1);
  rar->header_start = header_start;
  const int got = read_exact(rar->source, head, sizeof head);
  if (got == RAR_READ_FAILED) return RAR_READ_FAILED;
  // A short read or another block type counts as the end of the entries, not as damage; in a
  // volume it asks for the next one.
  if (got != RAR_OK || head[2] != kFileHeaderType)
    return (rar->archive_flags & kArchiveVolume) ? RAR_NEXT_VOLUME : RAR_END;

  rar->header_crc = get16(head);
  rar->entry.flags = get16(head + 3);
  rar->header_size = get16(head + 5);
  rar->entry.packed_size = get32(head + 7);
  rar->entry.unpacked_size = get32(head + 11);
  rar->host_system = head[15];
  rar->entry.file_crc = get32(head + 16);
  rar->file_time = get32(head + 20);
  rar->entry.unpack_version = head[24];
  rar->entry.method = head[25];
  rar->name_length = get16(head + 26);
  rar->attributes = get32(head + 28);

  // The name buffer has two bytes beyond this limit, for a directory's backslash and the
  // terminator.
  if (rar->name_length > kRarMaxName) return RAR_CORRUPT;
  const int name_read = read_exact(rar->source, rar->name, rar->name_length);
  if (name_read != RAR_OK) return name_read;
  rar->name[rar->name_length] = '\0';

  // The checksum runs from the type byte to the end of the name, 30 bytes plus the name, and only
  // its low 16 bits are compared.
  u32 crc = crc32_update(head + 2, sizeof head - 2, 0);
  crc = crc32_update(rar->name, rar->name_length, crc);
  if ((crc & 0xFFFF) != rar->header_crc) return RAR_CORRUPT;

  if (rar->entry.packed_size & 0x80000000u) return RAR_CORRUPT;
  if (rar->header_size < 20) return RAR_SHORT_HEADER;
  if (rar->header_size < kFileHeaderSize + rar->name_length) return RAR_CORRUPT;

  rar->data_start = header_start + rar->header_size;
  if (qor_file_seek(rar->source, rar->data_start, 0) != rar->data_start) return RAR_READ_FAILED;
  // Set only after every check has passed, so calling rar_next_entry again after a bad header
  // reads the same place again.
  rar->next_header = rar->data_start + rar->entry.packed_size;
  if ((rar->entry.flags & kEntryDirectory) == kEntryDirectory) {
    rar->name[rar->name_length] = '\\';
    rar->name[rar->name_length + 1] = '\0';
  }
  return RAR_OK;
}

// Runs for each decoded entry, because the ciphers change their keys as they go. Of the versions
// supported_version lets through, 13 takes the 1.3 cipher, and 20 and 26 take the 2.0 one.
void start_cipher(com_data *rar) {
  const u8 version = rar->entry.unpack_version;
  if (!(rar->entry.flags & kEntryEncrypted)) {
    rar->cipher_kind = RarCipherKind::kNone;
  } else if (version == 15) {
    rar->cipher_kind = RarCipherKind::k15;
    rar_cipher_set_key15(&rar->cipher, "");
  } else if (version < 20) {
    rar->cipher_kind = RarCipherKind::k13;
    rar_cipher_set_key13(&rar->cipher, "");
  } else {
    rar->cipher_kind = RarCipherKind::k20;
    rar_cipher_set_key20(&rar->cipher, "");
  }
}

// Marking the input empty makes the first read call rar_refill. The window and its positions stay
// as they are, because a solid entry may copy from what earlier ones wrote.
void start_entry_counters(com_data *rar) {
  rar->packed_left = rar->entry.packed_size;
  rar->input_pos = 0;
  rar->input_end = 0;
  rar->bit_buffer = 0;
  rar->bit_count = 0;
  rar->zero_fill = 0;
  rar->unpacked_left = rar->entry.unpacked_size;
  rar->written = 0;
  rar->crc = 0;
}

void store_entry(com_data *rar) {
  while (rar->unpacked_left > 0 && rar->error == 0) {
    if (rar->input_pos >= rar->input_end && rar_refill(rar) == 0) return;
    size_t n = rar->input_end - rar->input_pos;
    // The packed data may be longer than the entry: with 112 bytes buffered and 100 left, only 100
    // are written.
    if (static_cast<i64>(n) > rar->unpacked_left) n = static_cast<size_t>(rar->unpacked_left);
    const u8 *data = rar->input + rar->input_pos;
    if (!rar->sink->write(rar->sink->context, data, n)) {
      rar->error = RAR_WRITE_FAILED;
      return;
    }
    rar->crc = crc32_update(data, n, rar->crc);
    rar->written += static_cast<i64>(n);
    rar->unpacked_left -= static_cast<i64>(n);
    rar->input_pos += n;
  }
}

bool supported_version(u8 version) {
  return version == 13 || version == 15 || version == 20 || version == 26;
}

bool write_to_file(void *context, const u8 *data, size_t length) {
  return qor_file_write(static_cast<_qor_file_t_ *>(context), data, length) ==
         static_cast<ssize_t>(length);
}

int decode_current(com_data *rar, const RarSink &sink) {
  rar->error = 0;
  if (!supported_version(rar->entry.unpack_version)) return RAR_BAD_DATA;
  if (!seek_to(rar, rar->data_start)) return rar->error;

  start_entry_counters(rar);
  start_cipher(rar);
  rar->sink = &sink;
  if (rar->entry.method == '0') {
    store_entry(rar);
  } else if (rar->entry.unpack_version < 16) {
    // The 1.5 decoder goes by the archive's solid flag, so the first extraction is excepted: it
    // has no earlier state to continue from. The 2.0 decoder goes by the entry's own flag.
    rar_unpack15(rar, rar_archive_is_solid(rar) && !rar->first_extraction);
    rar_flush_window(rar);
  } else {
    rar_unpack20(rar, (rar->entry.flags & kEntrySolid) != 0);
    rar_flush_window(rar);
  }
  // The sink belongs to the caller and may not outlive the call, so no pointer to it is kept.
  rar->sink = nullptr;

  rar->first_extraction = false;
  rar->after_extracted = rar->next_header;
  // An earlier error is kept; otherwise size and CRC must both match. Input that ran short without
  // setting an error is caught here.
  if (rar->error == 0 &&
      (rar->written != rar->entry.unpacked_size || rar->crc != rar->entry.file_crc))
    rar->error = RAR_BAD_DATA;
  return rar->error;
}

// Reports success so that written and crc advance and decode_current can check skipped entries
// too.
bool discard_bytes(void *, const u8 *, size_t) { return true; }

// A solid entry was packed against everything before it: decode the entries
// between the last extracted one and the current one into no output, then
// read the current header again.
int walk_to_current(com_data *rar) {
  // Saved first, because reading the headers in between overwrites header_start. With headers at
  // 20, 500 and 900, after_extracted at 20 and the current entry at 900, two entries are decoded
  // and the header at 900 is then read again.
  const i64 target = rar->header_start;
  if (target < rar->after_extracted) return RAR_CORRUPT;
  const RarSink discard{discard_bytes, nullptr};
  while (rar->after_extracted < target) {
    if (!seek_to(rar, rar->after_extracted)) return rar->error;
    const int header = read_file_header(rar);
    if (header != RAR_OK) return header == RAR_END ? RAR_CORRUPT : header;
    if (rar->entry.flags & kEntryContinuedFromPrevious) return RAR_NEXT_VOLUME;
    const int skipped = decode_current(rar, discard);
    if (skipped != RAR_OK) return skipped;
  }
  if (rar->after_extracted != target || !seek_to(rar, target)) return RAR_CORRUPT;
  return read_file_header(rar);
}

}  // namespace

int rar_archive_open(_qor_file_t_ *source, com_data **out) {
  *out = nullptr;
  u8 *head = static_cast<u8 *>(malloc(kSearchSize));
  if (!head) return RAR_NO_MEMORY;
  size_t have = 0;
  while (have < kSearchSize) {
    // source must stand at its start: this reads from the current position, yet marker_at is later
    // used as an absolute offset.
    const ssize_t n = qor_file_read(source, head + have, kSearchSize - have);
    if (n < 0) {
      free(head);
      return RAR_CORRUPT;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  i64 marker_at = -1;
  for (size_t i = 0; i + sizeof kMarker <= have; ++i)
    if (head[i] == kMarker[0] && memcmp(head + i, kMarker, sizeof kMarker) == 0) {
      marker_at = static_cast<i64>(i);
      break;
    }
  free(head);
  if (marker_at < 0) return RAR_CORRUPT;

  u8 main[sizeof kMarker + kMainHeaderSize];
  if (qor_file_seek(source, marker_at, 0) != marker_at) return RAR_CORRUPT;
  if (read_exact(source, main, sizeof main) != RAR_OK) return RAR_CORRUPT;
  const u8 *header = main + sizeof kMarker;
  const u16 header_size = get16(header + 5);
  if (header[2] != kMainHeaderType || header_size < kMainHeaderSize) return RAR_BAD_MAIN_HEADER;

  // Zeroed memory is the starting state: no error, no entry, and equal window positions, so
  // nothing to flush. It also lets free_reader run when one of the buffers is missing.
  com_data *rar = static_cast<com_data *>(calloc(1, sizeof(com_data)));
  if (!rar) return RAR_NO_MEMORY;
  rar->input = static_cast<u8 *>(calloc(1, kRarInputSize + kRarInputSlack));
  rar->window = static_cast<u8 *>(calloc(1, kRarWindowSize + kRarWindowSlack));
  if (!rar->input || !rar->window) {
    free_reader(rar);
    return RAR_NO_MEMORY;
  }
  rar->source = source;
  rar->archive_flags = get16(header + 3);
  // The header may be longer than the 13 bytes read, so its own size field gives the step: with
  // the marker at 0 and size 13, the entries start at 20.
  rar->next_header = marker_at + static_cast<i64>(sizeof kMarker) + header_size;
  rar->after_extracted = rar->next_header;
  rar->first_extraction = true;
  *out = rar;
  return RAR_OK;
}

int rar_next_entry(com_data *rar, char *name_out, size_t size) {
  if (rar->error == RAR_READ_FAILED) return rar->error;
  if (!seek_to(rar, rar->next_header)) return rar->error;
  rar->have_entry = false;
  const int result = read_file_header(rar);
  if (result != RAR_OK) return result;
  rar->have_entry = true;
  if (name_out && size > 0) {
    const size_t length = strnlen(rar->name, sizeof rar->name);
    const size_t n = length < size - 1 ? length : size - 1;
    memcpy(name_out, rar->name, n);
    name_out[n] = '\0';
  }
  return RAR_OK;
}

// The result points into the reader, so reading another header overwrites what it shows.
const RarEntryInfo *rar_current_entry(const com_data *rar) {
  return rar->have_entry ? &rar->entry : nullptr;
}

bool rar_archive_is_solid(const com_data *rar) { return (rar->archive_flags & kArchiveSolid) != 0; }

int rar_extract_entry_to(com_data *rar, const RarSink &sink) {
  if (!rar->have_entry) return RAR_CORRUPT;
  if (rar->error == RAR_READ_FAILED) return rar->error;
  rar->error = 0;
  if (rar_archive_is_solid(rar)) {
    const int walked = walk_to_current(rar);
    if (walked != RAR_OK) return walked;
  }
  return decode_current(rar, sink);
}

int rar_extract_entry(com_data *rar, _qor_file_t_ *output) {
  const RarSink sink{write_to_file, output};
  return rar_extract_entry_to(rar, sink);
}

int rar_archive_close(com_data *rar) {
  free_reader(rar);
  return 0;
}

// Overwrites the buffer from its start, so it may run only once the old bytes are used up. 40000
// packed bytes arrive as 32768 and then 7232. The end of the data is no error unless the entry
// continues in another volume.
size_t rar_refill(com_data *rar) {
  if (rar->error != 0) return 0;
  if (rar->packed_left == 0) {
    if (rar->entry.flags & kEntryContinuesInNext) rar->error = RAR_NEXT_VOLUME;
    return 0;
  }
  const size_t want = rar->packed_left < kRarInputSize ? rar->packed_left : kRarInputSize;
  const int got = read_exact(rar->source, rar->input, want);
  if (got != RAR_OK) {
    rar->error = got;
    return 0;
  }
  rar->packed_left -= static_cast<u32>(want);
  rar->input_pos = 0;
  rar->input_end = want;
  switch (rar->cipher_kind) {
    case RarCipherKind::kNone: break;
    case RarCipherKind::k13: rar_decrypt_buffer_b20(rar, want); break;
    case RarCipherKind::k15: rar_decrypt_buffer_15(rar, want); break;
    case RarCipherKind::k20: rar_decrypt_buffer_a20(rar, want); break;
  }
  return want;
}

i64 rar_bits_left(const com_data *rar) {
  // Each zero-fill byte added 8 bits to bit_count that the packed data does not hold. With 20 bits
  // buffered, one such byte and 2 bytes unread, 20 - 8 + 16 = 28 remain. The result turns negative
  // once filler bits are consumed.
  const i64 buffered = rar->bit_count - static_cast<i64>(rar->zero_fill) * 8;
  return buffered + static_cast<i64>(rar->input_end - rar->input_pos) * 8 +
         static_cast<i64>(rar->packed_left) * 8;
}

void rar_flush_window(com_data *rar) {
  while (rar->flushed_pos != rar->window_pos) {
    // After a wrap the output takes two passes: from 1048000 to 100 it covers 576 bytes up to the
    // window's end, then 100 from its start.
    const u32 end = rar->window_pos > rar->flushed_pos ? rar->window_pos : kRarWindowSize;
    const u8 *data = rar->window + rar->flushed_pos;
    i64 n = end - rar->flushed_pos;
    // Advancing before the write lets the loop end even when the write fails; those bytes are then
    // dropped.
    rar->flushed_pos = end & kRarWindowMask;
    // Bytes a final match produced beyond the entry's size are not output.
    const i64 room = static_cast<i64>(rar->entry.unpacked_size) - rar->written;
    if (n > room) n = room;
    if (n <= 0 || rar->error == RAR_WRITE_FAILED) continue;
    if (!rar->sink->write(rar->sink->context, data, static_cast<size_t>(n))) {
      rar->error = RAR_WRITE_FAILED;
      continue;
    }
    rar->crc = crc32_update(data, static_cast<size_t>(n), rar->crc);
    rar->written += n;
  }
}

void rar_decrypt_buffer_15(com_data *rar, size_t length) {
  rar_cipher_crypt15(&rar->cipher, rar->input, length);
}

// Runs the 1.3 cipher, whatever the name suggests.
void rar_decrypt_buffer_b20(com_data *rar, size_t length) {
  rar_cipher_decrypt13(&rar->cipher, rar->input, length);
}

void rar_decrypt_buffer_a20(com_data *rar, size_t length) {
  for (size_t at = 0; at + kRar20BlockSize <= length; at += kRar20BlockSize)
    rar_cipher_decrypt20(&rar->cipher, rar->input + at);
}

u16 rar_old_crc(u16 crc, const void *data, size_t length) {
  const u8 *bytes = static_cast<const u8 *>(data);
  for (size_t i = 0; i < length; ++i) {
    // From 0x8000 with byte 1, the sum 0x8001 rotates to 0x0003.
    crc = static_cast<u16>(crc + bytes[i]);
    crc = static_cast<u16>((crc << 1) | (crc >> 15));
  }
  return crc;
}
