// Arbitrary payload windows for the container reader: it must reject what
// is malformed without reading outside the window or leaking.
#include <cstddef>
#include <cstdint>

#include "engine/host/engine_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MemoryImageWindow window(data, size);
  ParsedImage image{};
  if (engine_image_parse(&window, 0, &image) == 0) engine_image_free(&image);
  return 0;
}
