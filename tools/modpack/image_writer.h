// Writes the payload of an engine module file from a laid-out image and its
// DATA chunk: header, info, chunk table and scrambled, optionally compressed
// chunks. The caller signs the payload.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"
#include "tools/modpack/elf_layout.h"

namespace modpack {

struct PackOptions {
  u32 scramble_key = 0x5A3;
  bool compress = false;      // zlib-compress every chunk
  std::string version_text;   // ASCII, at most 95 characters
  u32 build = 1;
  u8 day = 1, month = 1;
  u16 year = 2026;
  std::string short_name = "zm000_64";  // at most 12 characters
};

// The payload -> true, or false with the reason in error.
bool pack_image(const ImageLayout &layout, const std::vector<u8> &data,
                const PackOptions &options, std::vector<u8> *payload, std::string *error);

}  // namespace modpack
