// Lays a linked x86-64 ELF shared object out as an engine module image: one
// region of code, read-only and writable parts, each page-aligned, with every
// relocation resolved to an offset from the region's start. Refuses any ELF
// the host's loader could not run as laid out.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace modpack {

struct ImageLayout {
  u32 code_size = 0;    // the three parts' sizes, each a multiple of the page size
  u32 rodata_size = 0;
  u32 data_size = 0;
  u32 entry = 0;        // offset of the main entry
  std::vector<u8> code;  // the region's bytes up to the last stored one, addends in place
  std::vector<u32> relocations;  // offsets of the words the host adds the base to
};

// Fills layout from the ELF bytes -> true, or false with the reason in error.
bool layout_elf(const std::vector<u8> &elf, ImageLayout *layout, std::string *error);

}  // namespace modpack
