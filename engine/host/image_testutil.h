// Test images of the loader module's container: a builder that lays out
// the header, the information record and the chunks with their CRCs and
// scrambling, with knobs for the faults the tests need, and an entry stub
// that jumps to a function of the test.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "engine/host/engine_image.h"
#include "platform/crc32.h"
#include "transport/streams/scramble.h"

namespace image_test {

using Bytes = std::vector<u8>;

struct TestChunk {
  u32 tag;
  Bytes unpacked;
  bool compress = false;
  // Faults, applied before the CRCs are computed.
  i64 stored_size_delta = 0;
  i64 unpacked_size_delta = 0;
  i64 data_offset_delta = 0;
  bool wrong_data_crc = false;
};

inline u32 page_size() { return static_cast<u32>(sysconf(_SC_PAGESIZE)); }

// mov rax, target; jmp rax: an entry that hands its arguments, untouched,
// to a function of the test.
template <typename Fn>
Bytes jump_to(Fn *target) {
  Bytes code = {0x48, 0xB8};
  const u64 address = reinterpret_cast<uintptr_t>(target);
  for (int i = 0; i < 8; ++i) code.push_back(static_cast<u8>(address >> (8 * i)));
  code.push_back(0xFF);
  code.push_back(0xE0);
  return code;
}

struct TestImage {
  u32 magic = kImageMagic;
  u32 format_version = kImageFormatVersion;
  u32 scramble_key = 0x1234;
  u32 kind = kImageKind64;
  EngineImageInfo info{};
  std::vector<TestChunk> chunks;
  bool end_with_null = true;
  bool wrong_header_crc = false;
  bool wrong_info_crc = false;
  size_t wrong_chunk_header_crc = SIZE_MAX;  // index of a chunk header to spoil

  TestImage() {
    info.build = 1000;
    info.day = 14;
    info.month = 12;
    info.year = 2026;
    info.passed_on1 = 0x11;
    info.passed_on2 = 0x22;
    info.code_size = page_size();
    info.description1 = 0xD1;
    info.image_offset = 0;
    info.description2 = 0xD2;
    memcpy(info.short_name, "testloader", 10);
    const char version[] = "1.2.3";
    for (size_t i = 0; i < sizeof version; ++i) info.version[i] = static_cast<u8>(version[i]);
  }

  // The payload: what the signature covers.
  Bytes Build() const {
    std::vector<TestChunk> all = chunks;
    if (end_with_null) all.push_back(TestChunk{kChunkNull, {}});
    const u64 data_start = kImageChunksOffset + all.size() * sizeof(EngineChunkHeader);
    Bytes out(data_start, 0);

    EngineImageHeader header{magic, format_version, 0, scramble_key, kind, 0, 0};
    header.crc = record_crc(&header, sizeof header) ^ (wrong_header_crc ? 1 : 0);
    memcpy(out.data() + kImageHeaderOffset, &header, sizeof header);

    EngineImageInfo record = info;
    record.crc = record_crc(&record, sizeof record) ^ (wrong_info_crc ? 1 : 0);
    put_scrambled(&out, kImageInfoOffset, &record, sizeof record);

    for (size_t i = 0; i < all.size(); ++i) {
      const TestChunk &c = all[i];
      Bytes stored = c.unpacked;
      if (c.compress) {
        uLongf len = compressBound(c.unpacked.size());
        stored.resize(len);
        compress(stored.data(), &len, c.unpacked.data(), c.unpacked.size());
        stored.resize(len);
      }
      EngineChunkHeader h{};
      h.tag = c.tag;
      h.data_offset = static_cast<u32>(static_cast<i64>(out.size()) + c.data_offset_delta);
      h.data_crc = crc32_update(c.unpacked.data(), c.unpacked.size(), 0) ^ (c.wrong_data_crc ? 1 : 0);
      h.stored_size = static_cast<u32>(static_cast<i64>(stored.size()) + c.stored_size_delta);
      h.unpacked_size = static_cast<u32>(static_cast<i64>(c.unpacked.size()) + c.unpacked_size_delta);
      h.compression = c.compress ? 1 : 0;
      h.crc = record_crc(&h, sizeof h) ^ (i == wrong_chunk_header_crc ? 1 : 0);
      put_scrambled(&out, kImageChunksOffset + i * sizeof h, &h, sizeof h);
      const u64 at = out.size();
      out.insert(out.end(), stored.begin(), stored.end());
      XorScrambleBuffer(out.data() + at, position(at), stored.size());
    }
    return out;
  }

 private:
  static u32 record_crc(const void *record, size_t size) {
    Bytes copy(static_cast<const u8 *>(record), static_cast<const u8 *>(record) + size);
    memset(copy.data() + size - 4, 0, 4);
    return crc32_update(copy.data(), size, 0);
  }
  u32 position(u64 offset) const { return static_cast<u32>(offset + u64{scramble_key} * 256); }
  void put_scrambled(Bytes *out, u64 offset, const void *record, size_t size) const {
    memcpy(out->data() + offset, record, size);
    XorScrambleBuffer(out->data() + offset, position(offset), size);
  }
};

// Code of one page at most, padded to the code part's size by the region.
inline TestChunk code_chunk(Bytes code) { return TestChunk{kChunkCode, std::move(code)}; }

inline TestChunk relocations(std::vector<u32> offsets) {
  Bytes bytes(offsets.size() * 4);
  if (!bytes.empty()) memcpy(bytes.data(), offsets.data(), bytes.size());
  return TestChunk{kChunkRelo, bytes};
}

}  // namespace image_test
