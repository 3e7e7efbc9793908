// The last machine key the host passed.
#include "modules/scanner/machine_key.h"

#include <atomic>

namespace {

std::atomic<uint64_t> last_key{0};

}  // namespace

uint32_t scanner_machine_command(uint64_t key) {
  last_key.store(key);
  return 0;
}

uint32_t scanner_machine_key(uint64_t *key) {
  if (!key) return 7010;
  *key = last_key.load();
  return 0;
}
