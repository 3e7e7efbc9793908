// The entries of a catalogue payload are outside input: any bytes must be
// split and judged without reading out of bounds. Under "/dev/null" no
// listed path can be opened, so every run stays off the file system.
#include <cstddef>
#include <cstdint>

#include "update/catalogue/media_catalogue_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  media_catalogue_check_entries("/dev/null", data, static_cast<u32>(size));
  return 0;
}
