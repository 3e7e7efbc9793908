// The ELF layout over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/modpack/elf_layout.h"

// Feeds the input to layout_elf as a whole file and ignores the verdict, because a refusal is an
// ordinary result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<u8> elf(data, data + size);
  modpack::ImageLayout layout;
  std::string error;
  modpack::layout_elf(elf, &layout, &error);
  return 0;
}
