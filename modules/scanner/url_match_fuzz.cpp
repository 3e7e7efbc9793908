// A URL-list entry and a URL, split at the first NUL of the input, through
// the list matcher both ways round, as a list that allows and one that
// blocks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "modules/scanner/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t split = input.find('\0');
  const std::string entry = input.substr(0, split);
  const std::string url = split == std::string::npos ? entry : input.substr(split + 1);
  for (const ScannerUrlListKind kind : {SCANNER_URL_LIST_ALLOWS, SCANNER_URL_LIST_BLOCKS}) {
    scanner_url_entry_matches(entry.c_str(), url.c_str(), kind);
    scanner_url_entry_matches(url.c_str(), entry.c_str(), kind);
  }
  return 0;
}
