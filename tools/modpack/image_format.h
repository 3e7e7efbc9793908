// The engine module container that the host maps: after the signed-message
// envelope, a payload of 256 unread bytes, a plain header, a scrambled info
// record, scrambled chunk headers up to a NULL chunk, and scrambled chunk
// data. All integers little-endian; every record carries a CRC-32 of itself
// taken with its CRC field zero.
#pragma once

#include "platform/types.h"

namespace modpack {

constexpr u32 kImageMagic = 0x45FA785E;
constexpr u32 kFormatVersion = 5;
constexpr u32 kKind64Bit = 2;
constexpr u32 kKindCheckMask = 0xF0000003;

constexpr u32 kHeaderOffset = 256;
constexpr u32 kHeaderSize = 28;
constexpr u32 kInfoOffset = kHeaderOffset + kHeaderSize;  // 284
constexpr u32 kInfoSize = 264;
constexpr u32 kChunkTableOffset = kInfoOffset + kInfoSize;  // 548
constexpr u32 kChunkHeaderSize = 36;

// Field offsets inside the header.
constexpr u32 kHeaderMagic = 0, kHeaderVersion = 4, kHeaderKey = 12, kHeaderKind = 16,
              kHeaderCrc = 24;

// Field offsets inside the info record.
constexpr u32 kInfoVersionText = 0;  // 96 UTF-16LE units
constexpr u32 kVersionUnits = 96;
constexpr u32 kInfoBuild = 192, kInfoDay = 196, kInfoMonth = 197, kInfoYear = 198,
              kInfoPassed1 = 204, kInfoPassed2 = 208, kInfoEntry = 212, kInfoCodeSize = 216,
              kInfoRodataSize = 220, kInfoDataSize = 224, kInfoDescription1 = 236,
              kInfoImageOffset = 240, kInfoDescription2 = 244, kInfoShortName = 248,
              kInfoCrc = 260;
constexpr u32 kShortNameSize = 12;

// Field offsets inside a chunk header.
constexpr u32 kChunkTag = 0, kChunkOffset = 4, kChunkCrc = 8, kChunkStored = 12,
              kChunkUnpacked = 16, kChunkCompression = 28, kChunkHeaderCrc = 32;
constexpr u8 kCompressionZlib = 1;

// Chunk tags: four ASCII characters read as a little-endian word.
constexpr u32 kTagCode = 0x45444F43;  // "CODE"
constexpr u32 kTagData = 0x41544144;  // "DATA"
constexpr u32 kTagRelo = 0x4F4C4552;  // "RELO"
constexpr u32 kTagNull = 0x4C4C554E;  // "NULL"
constexpr u32 kTagUnpc = 0x43504E55;  // "UNPC": data never read
constexpr u32 kTagUnpr = 0x52504E55;  // "UNPR": data never read

// Relocation offsets must stay below this.
constexpr u32 kRelocationLimit = 0x40000000;
constexpr u32 kPageSize = 4096;

// Scramble position of payload offset `offset` under key `key`: computed in
// 32 bits, as the host does.
inline u32 scramble_position(u32 offset, u32 key) { return offset + key * 256u; }

}  // namespace modpack
