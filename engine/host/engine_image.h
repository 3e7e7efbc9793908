// The loader module's container inside its verified signed payload: a
// plain header, a scrambled information record and scrambled, CRC-checked
// chunks (CODE, DATA, RELO and others) that become an executable region,
// a data block and the relocations applied to the code.
#pragma once

#include <cstddef>

#include "platform/qor_modmap.h"
#include "platform/types.h"

constexpr u32 kImageMagic = 0x45FA785E;
constexpr u32 kImageFormatVersion = 5;
constexpr u32 kImageKindMask = 0xF0000003;
constexpr u32 kImageKind64 = 2;

constexpr u64 kImageHeaderOffset = 256;
constexpr u64 kImageInfoOffset = 284;
constexpr u64 kImageChunksOffset = 548;

enum : u32 {
  kChunkCode = 0x45444F43,  // "CODE"
  kChunkData = 0x41544144,  // "DATA"
  kChunkRelo = 0x4F4C4552,  // "RELO"
  kChunkUnpc = 0x43504E55,  // "UNPC"
  kChunkUnpr = 0x52504E55,  // "UNPR"
  kChunkNull = 0x4C4C554E,  // "NULL"
};

// A relocation entry must stay below this offset.
constexpr u32 kRelocationLimit = 0x40000000;

struct __attribute__((packed)) EngineImageHeader {
  u32 magic;
  u32 format_version;
  u32 unused1;
  u32 scramble_key;
  u32 kind;
  u32 unused2;
  u32 crc;
};
static_assert(sizeof(EngineImageHeader) == 28, "image header is 28 bytes");

struct __attribute__((packed)) EngineImageInfo {
  u16 version[96];
  u32 build;
  u8 day;
  u8 month;
  u16 year;
  u32 unused1;
  u32 passed_on1;
  u32 passed_on2;
  u32 entry_offset;
  u32 code_size;
  u32 rodata_size;
  u32 data_size;
  u8 unused2[8];
  u32 description1;
  u32 image_offset;
  u32 description2;
  char short_name[12];
  u32 crc;
};
static_assert(sizeof(EngineImageInfo) == 264, "image information is 264 bytes");

struct __attribute__((packed)) EngineChunkHeader {
  u32 tag;
  u32 data_offset;
  u32 data_crc;
  u32 stored_size;
  u32 unpacked_size;
  u8 unused1[8];
  u8 compression;  // 1: a zlib stream
  u8 unused2[3];
  u32 crc;
};
static_assert(sizeof(EngineChunkHeader) == 36, "chunk header is 36 bytes");

// Reads bytes of the verified payload window; offsets count from its start.
class ImageWindow {
 public:
  virtual ~ImageWindow() = default;
  // Exactly len bytes at offset, all inside the window -> true.
  virtual bool ReadAt(u64 offset, void *buf, size_t len) = 0;
  virtual u64 Length() const = 0;
};

// The window over a memory block.
class MemoryImageWindow : public ImageWindow {
 public:
  MemoryImageWindow(const u8 *data, size_t len) : data_(data), len_(len) {}
  bool ReadAt(u64 offset, void *buf, size_t len) override;
  u64 Length() const override { return len_; }

 private:
  const u8 *data_;
  size_t len_;
};

// A container read into memory: code holds the CODE chunk relocated for the
// region (heap), which engine_image_seal puts into the region untouched so
// far; data the DATA chunk (heap, may be none).
struct ParsedImage {
  EngineImageInfo info;
  qor_modmap *mapping;
  u8 *data;
  u64 data_size;
  u8 *code;
  u64 code_length;
};

// Load flag: leave the DATA chunk unread.
constexpr u32 kImageSkipData = 0x20;

// Reads and checks the container: 0, or 6000 (corrupted or breaking an
// invariant), 6001 (format version), 6003 (no memory for stored bytes) or
// 7002 (no memory or region). On failure nothing is left allocated.
u32 engine_image_parse(ImageWindow *window, u32 load_flags, ParsedImage *out);
// Fills the region from code and seals it as qor_modmap_protect does,
// freeing code: 0, or -1 with the platform's last error.
int engine_image_seal(ParsedImage *image);
// Frees what a successful parse holds.
void engine_image_free(ParsedImage *image);

// CRC-32 of a record whose last 4 bytes are its own CRC field, taken as 0.
u32 engine_record_crc(const void *record, size_t size);
