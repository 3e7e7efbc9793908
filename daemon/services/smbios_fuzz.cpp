// Fuzzes the SMBIOS walk: the input is the firmware's memory, the BIOS area
// first and every other address read from the input again.
#include <cstring>

#include "daemon/services/smbios.h"
#include "platform/event_log.h"

namespace {

struct Memory {
  const u8 *data;
  size_t size;
};

ssize_t read_memory(void *context, u64 addr, void *buf, size_t len) {
  const auto *m = static_cast<const Memory *>(context);
  auto *out = static_cast<u8 *>(buf);
  memset(out, 0, len);
  if (m->size == 0) return static_cast<ssize_t>(len);
  const size_t start = addr == 0xF0000 ? 0 : static_cast<size_t>(addr % m->size);
  const size_t n = m->size - start < len ? m->size - start : len;
  memcpy(out, m->data + start, n);
  return static_cast<ssize_t>(len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static bool quiet = (event_log_init_quiet(), true);
  (void)quiet;
  Memory memory{data, size};
  const smbios_source source{read_memory, &memory};
  char uuid[64];
  smbios_system_uuid(source, uuid, sizeof uuid);
  smbios_for_each_structure(
      source,
      [](const u8 *, const u8 *structure, size_t size, void *) {
        for (int i = 0; i < 4; ++i) (void)strlen(smbios_string(structure, size, static_cast<u8>(i)));
      },
      nullptr);
  return 0;
}
