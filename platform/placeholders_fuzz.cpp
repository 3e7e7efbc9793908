// Fuzzes template expansion: any template must expand without reading past it.
#include "platform/placeholders.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  // The value of "c" itself holds a placeholder and an escape, and "d" takes the null text path.
  static const named_param params[] = {
      named_param_number("a", NAMED_PARAM_INT, 0xFFFFFFFFu),
      named_param_number("bb", NAMED_PARAM_UINT64, 42),
      named_param_text("c", "%a%\\n"),
      named_param_text("d", nullptr),
      named_param_number(nullptr, NAMED_PARAM_END, 0),
  };
  // c_str() makes the expansion end at the first NUL in the input.
  std::string tmpl(reinterpret_cast<const char *>(data), size);
  BufferFree(expand_named_placeholders(nullptr, tmpl.c_str(), params));
  return 0;
}
