// Arbitrary texts as URLs to the parser and the question-name builder.
#include <string>

#include "daemon/cloud/urlcat/category_name.h"
#include "daemon/cloud/urlcat/url_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  url_parts parts(text);
  (void)category_query_name("abcdefghijklmnop", "zone.example", text);
  (void)category_query_name("abcdefghijklmnop", "zone.example", parts.host + parts.path);
  return 0;
}
