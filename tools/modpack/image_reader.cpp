// Payload reading with every check the host makes, reporting instead of
// stopping where a later record can still be shown.
#include "tools/modpack/image_reader.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "platform/crc32.h"
#include "transport/crypto/byte_order.h"
#include "transport/streams/scramble.h"
#include "tools/modpack/image_format.h"

namespace modpack {
namespace {

// Unpacked chunks larger than this are refused rather than allocated.
constexpr u32 kMaxUnpacked = 64u << 20;

// Puts the low byte first whatever the byte order of the machine.
u16 get16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }

// Takes the record by value because the CRC field has to be zeroed for the calculation, and the
// caller still needs its own bytes unchanged.
bool crc_ok(std::vector<u8> record, u32 crc_field) {
  u32 stored = load_le32(record.data() + crc_field);
  store_le32(record.data() + crc_field, 0);
  return crc32_update(record.data(), record.size(), 0) == stored;
}

// Expects a descrambled record of kInfoSize bytes. It also runs when the CRC was wrong, so the
// fields may be nonsense, and both texts are bounded by their field sizes rather than by a
// terminator alone.
ImageInfo parse_info(const u8 *p) {
  ImageInfo info;
  for (u32 i = 0; i < kVersionUnits; i++) {
    u16 unit = get16(p + kInfoVersionText + 2 * i);
    if (unit == 0) break;
    info.version_text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  info.build = load_le32(p + kInfoBuild);
  info.day = p[kInfoDay];
  info.month = p[kInfoMonth];
  info.year = get16(p + kInfoYear);
  info.passed1 = load_le32(p + kInfoPassed1);
  info.passed2 = load_le32(p + kInfoPassed2);
  info.entry = load_le32(p + kInfoEntry);
  info.code_size = load_le32(p + kInfoCodeSize);
  info.rodata_size = load_le32(p + kInfoRodataSize);
  info.data_size = load_le32(p + kInfoDataSize);
  info.description1 = load_le32(p + kInfoDescription1);
  info.image_offset = load_le32(p + kInfoImageOffset);
  info.description2 = load_le32(p + kInfoDescription2);
  // Stops at a zero byte or after 12 characters, so a name that fills its field needs no
  // terminator.
  for (u32 i = 0; i < kShortNameSize && p[kInfoShortName + i]; i++) {
    char c = static_cast<char>(p[kInfoShortName + i]);
    info.short_name += (c >= ' ' && c <= '~') ? c : '?';
  }
  return info;
}

// Descrambles, inflates and checks the chunk's data -> "" or the problem.
std::string read_chunk(const u8 *payload, size_t size, u32 key, ChunkView *chunk) {
  // The offset is compared first so that the subtraction cannot wrap.
  if (chunk->offset > size || chunk->stored > size - chunk->offset) return "data outside the file";
  if (chunk->unpacked > kMaxUnpacked) return "unpacked size too large";
  std::vector<u8> stored(payload + chunk->offset, payload + chunk->offset + chunk->stored);
  // The position comes from the chunk's own payload offset, so chunks can be descrambled
  // independently and in any order. Offset 548 under key 2 gives 548 + 512 = 1060.
  XorScrambleBuffer(stored.data(), scramble_position(chunk->offset, key), stored.size());
  std::vector<u8> unpacked(chunk->unpacked);
  if (chunk->compression == kCompressionZlib) {
    // Holds the buffer's capacity going in and the number of bytes written coming out. A stream
    // that ends early can return Z_OK, so the length is compared as well.
    uLongf length = unpacked.size();
    if (uncompress(unpacked.data(), &length, stored.data(), stored.size()) != Z_OK ||
        length != unpacked.size()) {
      return "does not inflate to its unpacked size";
    }
  } else {
    // Any compression value other than zlib is treated as plain stored bytes, for which the two
    // sizes must agree.
    if (chunk->stored != chunk->unpacked) return "stored and unpacked sizes differ";
    unpacked = stored;
  }
  // The CRC covers the unpacked bytes, so it is checked after inflating. Data and data_ok are set
  // only once it matches.
  if (crc32_update(unpacked.data(), unpacked.size(), 0) != chunk->crc) return "CRC mismatch";
  chunk->data = std::move(unpacked);
  chunk->data_ok = true;
  return "";
}

}  // namespace

std::string tag_text(u32 tag) {
  char text[16];
  bool printable = true;
  for (int i = 0; i < 4; i++) {
    // Takes the lowest byte first: 0x45444F43 gives 43, 4F, 44, 45, which reads "CODE".
    text[i] = static_cast<char>(tag >> (8 * i));
    if (text[i] < ' ' || text[i] > '~') printable = false;
  }
  text[4] = 0;
  if (!printable) snprintf(text, sizeof text, "0x%08x", tag);
  return text;
}

// Works through the payload from front to back. A bad header, info record or chunk body is noted
// and reading goes on, while a bad chunk header ends it.
bool read_image(const u8 *payload, size_t size, ImageView *view, std::string *error) {
  *view = ImageView{};
  error->clear();
  // Keeps the first problem, since later ones are often its consequences. An empty error also
  // serves as the success flag at the NULL chunk.
  auto problem = [error](const std::string &what) {
    if (error->empty()) *error = what;
  };
  // Guarantees that the fixed records can be read, and that the subtraction in the chunk loop's
  // condition does not wrap.
  if (size < kChunkTableOffset) {
    *error = "payload shorter than its header and info";
    return false;
  }
  const u8 *header = payload + kHeaderOffset;
  view->magic = load_le32(header + kHeaderMagic);
  view->version = load_le32(header + kHeaderVersion);
  view->key = load_le32(header + kHeaderKey);
  view->kind = load_le32(header + kHeaderKind);
  view->header_ok = view->magic == kImageMagic && view->version == kFormatVersion &&
                    crc_ok(std::vector<u8>(header, header + kHeaderSize), kHeaderCrc);
  if (!view->header_ok) problem("header: wrong magic, version or CRC");
  if ((view->kind & kKindCheckMask) != kKind64Bit) problem("header: not a 64-bit image");

  std::vector<u8> info(payload + kInfoOffset, payload + kInfoOffset + kInfoSize);
  // The key is taken from the plain header even if that failed its check, so a damaged header can
  // make the info record and the chunk headers fail too.
  XorScrambleBuffer(info.data(), scramble_position(kInfoOffset, view->key), info.size());
  view->info_ok = crc_ok(info, kInfoCrc);
  view->info = parse_info(info.data());
  if (!view->info_ok) problem("info: CRC mismatch");

  for (u32 at = kChunkTableOffset; at <= size - kChunkHeaderSize; at += kChunkHeaderSize) {
    std::vector<u8> head(payload + at, payload + at + kChunkHeaderSize);
    XorScrambleBuffer(head.data(), scramble_position(at, view->key), head.size());
    // Without a valid header the chunk's tag, offset and sizes mean nothing, and the NULL chunk
    // could no longer be recognised.
    if (!crc_ok(head, kChunkHeaderCrc)) {
      problem("chunk header at " + std::to_string(at) + ": CRC mismatch");
      return false;
    }
    ChunkView chunk;
    chunk.tag = load_le32(head.data() + kChunkTag);
    chunk.offset = load_le32(head.data() + kChunkOffset);
    chunk.crc = load_le32(head.data() + kChunkCrc);
    chunk.stored = load_le32(head.data() + kChunkStored);
    chunk.unpacked = load_le32(head.data() + kChunkUnpacked);
    chunk.compression = head[kChunkCompression];
    if (chunk.tag == kTagNull) {
      chunk.data_ok = true;
      view->chunks.push_back(chunk);
      // Reaching NULL is not enough for success: a problem noted earlier still makes the result
      // false.
      return error->empty();
    }
    // Listed without reading their data, so data_ok stays false although nothing is wrong.
    if (chunk.tag == kTagUnpc || chunk.tag == kTagUnpr) {
      view->chunks.push_back(chunk);
      continue;
    }
    // A chunk with bad data is still listed, with data_ok false, so that the ones after it can be
    // shown.
    std::string why = read_chunk(payload, size, view->key, &chunk);
    if (!why.empty()) problem("chunk " + tag_text(chunk.tag) + ": " + why);
    view->chunks.push_back(std::move(chunk));
  }
  problem("no NULL chunk");
  return false;
}

}  // namespace modpack
