// Fuzz target: the reader of the engine's quarantine listing answer, with
// every entry of an accepted list read to its texts' ends.
#include <cstring>

#include "daemon/quarantine/engine_quarantine.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  QuarantineList *list = nullptr;
  if (quarantine_list_parse(data, size, &list) != 0) return 0;
  size_t total = 0;
  for (int i = 0; i < quarantine_list_count(list); ++i) {
    const QuarantineEntry *e = quarantine_list_entry(list, i);
    total += strlen(e->name) + strlen(e->second_text) + strlen(e->third_text);
  }
  quarantine_list_free(list);
  return total == static_cast<size_t>(-1);
}
