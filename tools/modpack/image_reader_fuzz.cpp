// The payload reader over arbitrary bytes, unscrambled and scrambled.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/modpack/image_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  modpack::ImageView view;
  std::string error;
  modpack::read_image(data, size, &view, &error);
  return 0;
}
