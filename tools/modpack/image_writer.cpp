// Payload writing: records are built plain, their CRCs taken, then each is
// scrambled at its own position; chunk data follow the NULL chunk's header.
#include "tools/modpack/image_writer.h"

#include <zlib.h>

#include <cstring>

#include "platform/crc32.h"
#include "transport/crypto/byte_order.h"
#include "transport/streams/scramble.h"
#include "tools/modpack/image_format.h"

namespace modpack {
namespace {

// Turns a laid-out image and its DATA bytes into one growing byte vector. The front part, up to
// the end of the chunk table, is sized and zeroed first, so records are written into it by fixed
// offset while chunk data are appended behind it. seal and the scrambling handle one record at a
// time and must run in that order, because the CRC covers plain bytes. The header alone stays
// unscrambled, and it carries the key for the rest.
struct Chunk {
  u32 tag;
  std::vector<u8> unpacked;
};

void put16(u8 *p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

// The CRC is taken with its own field set to zero, so a checker must zero that field before
// recomputing. Call this after every other field of the record is filled in.
void seal(u8 *record, u32 size, u32 crc_field) {
  store_le32(record + crc_field, 0);
  store_le32(record + crc_field, crc32_update(record, size, 0));
}

std::vector<u8> relocation_bytes(const std::vector<u32> &offsets) {
  std::vector<u8> bytes(offsets.size() * 4);
  for (size_t i = 0; i < offsets.size(); i++) store_le32(bytes.data() + 4 * i, offsets[i]);
  return bytes;
}

bool compress(const std::vector<u8> &in, std::vector<u8> *out) {
  // size goes in as the worst-case room and comes back as the length really used, which the second
  // resize trims to.
  uLongf size = compressBound(in.size());
  out->resize(size);
  if (compress2(out->data(), &size, in.data(), in.size(), Z_BEST_COMPRESSION) != Z_OK) {
    return false;
  }
  out->resize(size);
  return true;
}

}  // namespace

bool pack_image(const ImageLayout &layout, const std::vector<u8> &data,
                const PackOptions &options, std::vector<u8> *payload, std::string *error) {
  // The version text must leave at least one zero unit behind it, hence >=; the short name may
  // fill its field completely and then has no terminator.
  if (options.version_text.size() >= kVersionUnits || options.short_name.size() > kShortNameSize) {
    *error = "version text or short name too long";
    return false;
  }
  const std::vector<Chunk> chunks = {{kTagCode, layout.code},
                                     {kTagData, data},
                                     {kTagRelo, relocation_bytes(layout.relocations)},
                                     {kTagNull, {}}};
  const u32 key = options.scramble_key;
  std::vector<u8> &out = *payload;
  out.assign(kChunkTableOffset + chunks.size() * kChunkHeaderSize, 0);

  u8 *header = out.data() + kHeaderOffset;
  store_le32(header + kHeaderMagic, kImageMagic);
  store_le32(header + kHeaderVersion, kFormatVersion);
  store_le32(header + kHeaderKey, key);
  store_le32(header + kHeaderKind, kKind64Bit);
  seal(header, kHeaderSize, kHeaderCrc);

  u8 *info = out.data() + kInfoOffset;
  for (size_t i = 0; i < options.version_text.size(); i++) {
    // The cast to u8 keeps a byte above 0x7F from being sign-extended into the 16-bit unit; 'A' is
    // stored as 41 00.
    put16(info + kInfoVersionText + 2 * i, static_cast<u8>(options.version_text[i]));
  }
  store_le32(info + kInfoBuild, options.build);
  info[kInfoDay] = options.day;
  info[kInfoMonth] = options.month;
  put16(info + kInfoYear, options.year);
  store_le32(info + kInfoEntry, layout.entry);
  store_le32(info + kInfoCodeSize, layout.code_size);
  store_le32(info + kInfoRodataSize, layout.rodata_size);
  store_le32(info + kInfoDataSize, layout.data_size);
  memcpy(info + kInfoShortName, options.short_name.data(), options.short_name.size());
  seal(info, kInfoSize, kInfoCrc);
  XorScrambleBuffer(info, scramble_position(kInfoOffset, key), kInfoSize);

  for (size_t i = 0; i < chunks.size(); i++) {
    const Chunk &chunk = chunks[i];
    std::vector<u8> stored = chunk.unpacked;
    // The NULL chunk is never compressed, since zlib turns even empty input into a few bytes and
    // its stored size would no longer be 0.
    bool packed = options.compress && chunk.tag != kTagNull;
    if (packed && !compress(chunk.unpacked, &stored)) {
      *error = "compression failed";
      return false;
    }
    // With compression off and chunks of 100, 40 and 8 bytes, a table ending at T gives offsets T,
    // T+100, T+140 and, for the empty NULL chunk, T+148.
    u32 offset = static_cast<u32>(out.size());
    u32 head_offset = kChunkTableOffset + static_cast<u32>(i) * kChunkHeaderSize;
    // Taken anew for each chunk, because the insert at the end of the loop may move the vector's
    // storage.
    u8 *head = out.data() + head_offset;
    store_le32(head + kChunkTag, chunk.tag);
    store_le32(head + kChunkOffset, offset);
    store_le32(head + kChunkCrc, crc32_update(chunk.unpacked.data(), chunk.unpacked.size(), 0));
    store_le32(head + kChunkStored, static_cast<u32>(stored.size()));
    store_le32(head + kChunkUnpacked, static_cast<u32>(chunk.unpacked.size()));
    head[kChunkCompression] = packed ? kCompressionZlib : 0;
    seal(head, kChunkHeaderSize, kChunkHeaderCrc);
    XorScrambleBuffer(head, scramble_position(head_offset, key), kChunkHeaderSize);

    XorScrambleBuffer(stored.data(), scramble_position(offset, key), stored.size());
    out.insert(out.end(), stored.begin(), stored.end());
  }
  return true;
}

}  // namespace modpack
