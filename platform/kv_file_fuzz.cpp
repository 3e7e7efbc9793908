// Reads arbitrary bytes as a key=value file, item by item, and parses them
// line by line with every flag combination: statuses stay in range, an item
// comes only with status 0, and nothing leaks or reads out of bounds.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/kv_file.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> copy(data, data + size);
  FILE *f = fmemopen(copy.data(), copy.size(), "r");
  if (!f) return 0;
  char *buf = nullptr;
  size_t cap = 0;
  int line_no = 0;
  for (int rounds = 0;; ++rounds) {
    cfg_item *item = nullptr;
    int status = cfg_read_item(f, &line_no, &item, &buf, &cap);
    if (status < CFG_OK || status > CFG_READ_ERROR) abort();
    if (status != CFG_OK && item) abort();
    if (status == CFG_OK && !item) break;
    if (static_cast<size_t>(line_no) > size || rounds > static_cast<int>(size)) abort();
    cfg_item_free(item);
  }
  free(buf);
  fclose(f);

  for (int flags = 0; flags < 4; ++flags) {
    std::vector<char> line(data, data + size);
    cfg_item *item = nullptr;
    int status = cfg_parse_line(line.data(), line.size(), &item, flags & 1, flags & 2);
    if (status != CFG_OK && item) abort();
    cfg_item_free(item);
  }
  std::vector<char> line(data, data + size);
  variable *var = nullptr;
  cfg_parse_variable_line(line.data(), line.size(), &var);
  VariableFree(var);
  return 0;
}
