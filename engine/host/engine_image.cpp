// Reading the loader module's container. Every read is bounded to the
// verified payload window, and a file that breaks the format's invariants
// is rejected before anything is written or run outside the region.
#include "engine/host/engine_image.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "transport/streams/scramble.h"

namespace {

// These values are the loader results 6000, 6001, 6003 and 7002 as engine_image_parse returns
// them, so changing one changes what callers see. 6003 marks lack of memory for a chunk's stored
// bytes, and 7002 lack of memory for unpacked bytes or for the region.
constexpr u32 kCorrupted = 6000;
constexpr u32 kIncompatible = 6001;
constexpr u32 kNoMemoryForStored = 6003;
constexpr u32 kNoMemory = 7002;

// zlib cannot inflate to more than about 1032 times the stream's length.
constexpr u64 kMaxInflateRatio = 1032;

// Scramble positions are counted in 32 bits.
u32 scramble_position(u64 offset, u32 key) { return static_cast<u32>(offset + u64{key} * 256); }

// The scramble position follows from the offset in the window, so any record can be read on its
// own in any order. With key 2 the information record at 284 starts at position 284 + 512 = 796.
bool read_scrambled(ImageWindow *window, u64 offset, void *buf, size_t len, u32 key) {
  if (!window->ReadAt(offset, buf, len)) return false;
  XorScrambleBuffer(buf, scramble_position(offset, key), len);
  return true;
}

// The state of the chunk loop; whatever it holds on failure is freed.
struct ChunkState {
  // Has no default, so engine_image_parse must set it from the plain header before read_chunks
  // runs.
  u32 key;
  qor_modmap *mapping = nullptr;
  // Length of the CODE chunk itself, not info.code_size; apply_relocations uses it as the bound of
  // the heap copy.
  u64 code_size = 0;
  bool code_seen = false;
  bool data_seen = false;
  bool relo_seen = false;
  u8 *code = nullptr;
  u8 *data = nullptr;
  u64 data_size = 0;
  u8 *relo = nullptr;
  u64 relo_size = 0;

  void Free() {
    free(code);
    free(data);
    free(relo);
    qor_modmap_destroy(mapping);
    code = data = relo = nullptr;
    mapping = nullptr;
  }
};

// Sizes a chunk must have before anything is allocated for it.
bool chunk_sizes_valid(const EngineChunkHeader &h, u64 window_length) {
  // Both fields are 32 bits wide, so the sum is formed in 64 bits and cannot wrap to a small value
  // that would pass.
  if (u64{h.data_offset} + h.stored_size > window_length) return false;
  // Bounds the allocation by what the stored bytes could produce: 10 stored bytes allow at most
  // 10320 unpacked ones.
  if (h.compression == 1) return h.unpacked_size <= u64{h.stored_size} * kMaxInflateRatio;
  return h.stored_size == h.unpacked_size;
}

u32 crc_of(const void *data, size_t len) {
  return static_cast<u32>(crc32_z(0, static_cast<const Bytef *>(data), len));
}

// Reads a chunk's data into dest, which has room for its unpacked size.
u32 read_chunk(ImageWindow *window, const EngineChunkHeader &h, u32 key, u8 *dest) {
  if (h.compression == 1) {
    // malloc(0) may return null, so an empty chunk asks for one byte and null keeps meaning out of
    // memory.
    u8 *stored = static_cast<u8 *>(malloc(h.stored_size ? h.stored_size : 1));
    if (!stored) return kNoMemoryForStored;
    if (!read_scrambled(window, h.data_offset, stored, h.stored_size, key)) {
      free(stored);
      return kCorrupted;
    }
    // produced goes in as the room in dest and comes back as the bytes written. A stream that ends
    // early is caught by the comparison below, and wrong bytes of the right length by the CRC.
    uLongf produced = h.unpacked_size;
    uncompress(dest, &produced, stored, h.stored_size);
    free(stored);
    if (produced != h.unpacked_size) return kCorrupted;
  } else if (!read_scrambled(window, h.data_offset, dest, h.stored_size, key)) {
    return kCorrupted;
  }
  // The CRC covers the unpacked bytes, so one check serves both storage forms.
  return crc_of(dest, h.unpacked_size) == h.data_crc ? 0 : kCorrupted;
}

// A heap copy of a chunk's unpacked data.
u32 read_chunk_to_heap(ImageWindow *window, const EngineChunkHeader &h, u32 key, u8 **out) {
  u8 *buf = static_cast<u8 *>(malloc(h.unpacked_size ? h.unpacked_size : 1));
  if (!buf) return kNoMemory;
  const u32 rc = read_chunk(window, h, key, buf);
  if (rc != 0) {
    free(buf);
    return rc;
  }
  *out = buf;
  return 0;
}

// The region is reserved first because its total size bounds the code. It is stored in s at once,
// so ChunkState::Free releases it when a later check fails.
u32 read_code(ImageWindow *window, const EngineChunkHeader &h, const EngineImageInfo &info,
              ChunkState *s) {
  s->mapping = qor_modmap_reserve(info.code_size, info.rodata_size, info.data_size);
  if (!s->mapping) return kNoMemory;
  // The entry must lie inside the bytes the file supplies and inside the region's code part. With
  // 64 bytes of code, entry 63 passes and 64 is refused.
  if (h.unpacked_size > s->mapping->total_size || info.entry_offset >= h.unpacked_size ||
      info.entry_offset >= info.code_size) {
    return kCorrupted;
  }
  s->code_size = h.unpacked_size;
  return read_chunk_to_heap(window, h, s->key, &s->code);
}

u32 read_one_chunk(ImageWindow *window, const EngineChunkHeader &h, const EngineImageInfo &info,
                   u32 load_flags, ChunkState *s) {
  if (!chunk_sizes_valid(h, window->Length())) return kCorrupted;
  switch (h.tag) {
    case kChunkCode:
      if (s->code_seen) return kCorrupted;
      s->code_seen = true;
      return read_code(window, h, info, s);
    case kChunkData:
      if (s->data_seen) return kCorrupted;
      // Marked before the skip flag is looked at, so a second DATA chunk is corrupt even when the
      // data is left unread. With the flag set, data stays null and data_size 0.
      s->data_seen = true;
      if (load_flags & kImageSkipData) return 0;
      s->data_size = h.unpacked_size;
      return read_chunk_to_heap(window, h, s->key, &s->data);
    case kChunkRelo:
      // Relocations apply to a CODE chunk read before them.
      if (s->relo_seen || !s->code_seen) return kCorrupted;
      s->relo_seen = true;
      s->relo_size = h.unpacked_size;
      return read_chunk_to_heap(window, h, s->key, &s->relo);
    default: {
      // Read and checked, then dropped.
      u8 *dropped = nullptr;
      const u32 rc = read_chunk_to_heap(window, h, s->key, &dropped);
      free(dropped);
      return rc;
    }
  }
}

u32 apply_relocations(const ChunkState &s) {
  u8 *code = s.code;
  // The region's final address is added although the bytes still sit in the heap copy, since that
  // is where engine_image_seal will place them.
  const u64 base = reinterpret_cast<uintptr_t>(qor_modmap_base(s.mapping));
  // Each entry is a 32-bit offset of a 64-bit word to rebase. A tail shorter than 4 bytes is
  // ignored, and without a RELO chunk relo_size is 0 and nothing happens.
  for (u64 at = 0; at + 4 <= s.relo_size; at += 4) {
    u32 offset;
    memcpy(&offset, s.relo + at, sizeof offset);
    // The whole word must fit: in 64 bytes of code offset 56 is the last one accepted, as 57 + 8 =
    // 65 passes the end.
    if (offset >= kRelocationLimit || u64{offset} + 8 > s.code_size) return kCorrupted;
    u64 word;
    // memcpy is used because an offset need not be a multiple of 8.
    memcpy(&word, code + offset, sizeof word);
    word += base;
    memcpy(code + offset, &word, sizeof word);
  }
  return 0;
}

u32 read_chunks(ImageWindow *window, const EngineImageInfo &info, u32 load_flags,
                ChunkState *s) {
  // The loop has no count to stop at. It ends at a NULL chunk, or with 6000 once a header no
  // longer fits in the window.
  for (u64 position = kImageChunksOffset;; position += sizeof(EngineChunkHeader)) {
    EngineChunkHeader h;
    if (!read_scrambled(window, position, &h, sizeof h, s->key) ||
        engine_record_crc(&h, sizeof h) != h.crc) {
      return kCorrupted;
    }
    if (h.tag == kChunkNull) break;
    // Only the header's CRC has been checked at this point; the sizes and data of these two tags
    // are never looked at.
    if (h.tag == kChunkUnpc || h.tag == kChunkUnpr) continue;
    const u32 rc = read_one_chunk(window, h, info, load_flags, s);
    if (rc != 0) return rc;
  }
  if (!s->code_seen) return kCorrupted;
  // Relocating waits until the whole list has been accepted, so a later bad chunk costs no work on
  // the code.
  return apply_relocations(*s);
}

}  // namespace

bool MemoryImageWindow::ReadAt(u64 offset, void *buf, size_t len) {
  // Subtracting after the first test avoids the overflow offset + len could have. In a window of
  // 100 bytes, 10 bytes at 90 fit and 11 do not; zero bytes at 100 succeed.
  if (offset > len_ || len > len_ - offset) return false;
  if (len > 0) memcpy(buf, data_ + offset, len);
  return true;
}

// Works on a copy so the caller's record keeps its CRC field. The buffer fits the largest record,
// the 264-byte information; a size below 4 or above that gives 0.
u32 engine_record_crc(const void *record, size_t size) {
  u8 copy[sizeof(EngineImageInfo)];
  if (size < 4 || size > sizeof copy) return 0;
  memcpy(copy, record, size);
  memset(copy + size - 4, 0, 4);
  return crc_of(copy, size);
}

u32 engine_image_parse(ImageWindow *window, u32 load_flags, ParsedImage *out) {
  EngineImageHeader header;
  if (!window->ReadAt(kImageHeaderOffset, &header, sizeof header)) return kCorrupted;
  // The version is tested before magic and CRC, so a file of another format gives 6001 even when
  // its header CRC does not match.
  if (header.format_version != kImageFormatVersion) return kIncompatible;
  if (header.magic != kImageMagic || engine_record_crc(&header, sizeof header) != header.crc) {
    return kCorrupted;
  }
  EngineImageInfo info;
  if (!read_scrambled(window, kImageInfoOffset, &info, sizeof info, header.scramble_key) ||
      engine_record_crc(&info, sizeof info) != info.crc) {
    return kCorrupted;
  }
  // The mask looks at bits 0, 1 and 28 to 31 only: kind 6 passes as 2, while 0x10000002 is
  // refused.
  if ((header.kind & kImageKindMask) != kImageKind64) return kCorrupted;

  ChunkState state;
  state.key = header.scramble_key;
  const u32 rc = read_chunks(window, info, load_flags, &state);
  // The relocations have been applied or are worthless by now, so they go on both paths; the null
  // keeps Free from releasing them again.
  free(state.relo);
  state.relo = nullptr;
  if (rc != 0) {
    state.Free();
    // out has not been written on any failing path. On success it takes ownership of the region,
    // the data and the code.
    return rc;
  }
  *out = {info, state.mapping, state.data, state.data_size, state.code, state.code_size};
  return 0;
}

// code is freed whether or not the fill succeeds, so an image can be sealed only once. The null
// left behind lets engine_image_free run afterwards.
int engine_image_seal(ParsedImage *image) {
  const int rc = qor_modmap_fill(image->mapping, image->code, image->code_length);
  free(image->code);
  image->code = nullptr;
  return rc;
}

void engine_image_free(ParsedImage *image) {
  free(image->code);
  free(image->data);
  qor_modmap_destroy(image->mapping);
  image->code = nullptr;
  image->data = nullptr;
  image->mapping = nullptr;
}
