// Reads an engine module payload back the way the host does: header, info,
// chunk headers up to NULL, each chunk descrambled, inflated and checked
// against its CRC. For the packer's --dump and for tests.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace modpack {

struct ImageInfo {
  std::string version_text;  // the UTF-16 text, non-ASCII units as '?'
  u32 build = 0;
  u8 day = 0, month = 0;
  u16 year = 0;
  u32 passed1 = 0, passed2 = 0;
  u32 entry = 0;
  u32 code_size = 0, rodata_size = 0, data_size = 0;
  u32 description1 = 0, image_offset = 0, description2 = 0;
  std::string short_name;
};

struct ChunkView {
  u32 tag = 0;
  u32 offset = 0;
  u32 crc = 0;
  u32 stored = 0;
  u32 unpacked = 0;
  u8 compression = 0;
  bool data_ok = false;  // read, descrambled, inflated and matching crc
  std::vector<u8> data;  // the unpacked bytes when data_ok
};

struct ImageView {
  u32 magic = 0, version = 0, key = 0, kind = 0;
  bool header_ok = false;  // magic, version and CRC
  bool info_ok = false;    // CRC
  ImageInfo info;
  std::vector<ChunkView> chunks;  // up to and including NULL
};

// Fills view from the payload -> true when every record and chunk checks;
// otherwise false with the first problem in error and view filled as far as
// it could be read.
bool read_image(const u8 *payload, size_t size, ImageView *view, std::string *error);

// The tag as its four characters, or as a hexadecimal word when not printable.
std::string tag_text(u32 tag);

}  // namespace modpack
