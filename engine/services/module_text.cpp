// Writing texts back into a module's UTF-16 buffers.
#include "engine/services/module_text.h"

#include "platform/str.h"

size_t module_text_put(const char *text, u16 *out, size_t units) {
  return StrToUtf16(text, out, units);
}
