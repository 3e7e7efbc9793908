// Fuzzes the sysconfig reader: any text parses, and written back untouched
// it gives the same bytes.
#include <cstdlib>
#include <string>

#include "platform/types.h"
#include "syscon/sysconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  sysconfig_list *list = sysconfig_parse(text);
  if (sysconfig_text(*list) != text) abort();
  if (!list->empty()) sysconfig_set(list, "KEY", (*list)[0].value.c_str());
  sysconfig_remove(list, "KEY");
  sysconfig_free(list);
  return 0;
}
