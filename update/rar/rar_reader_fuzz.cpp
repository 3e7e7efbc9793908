// Fuzz target: open an archive, list it and extract every entry into a sink
// that discards the bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/qor_file.h"
#include "update/rar/rar_reader.h"

namespace {

// A few fuzzed bits can code megabytes; stopping early keeps runs short.
constexpr size_t kOutputLimit = 1 << 20;

bool discard(void *context, const u8 *, size_t length) {
  size_t &total = *static_cast<size_t *>(context);
  total += length;
  return total <= kOutputLimit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int fd = memfd_create("rar_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return 0;
  }
  _qor_file_t_ *file = qor_file_fdopen(fd, "r");
  if (!file) return 0;
  com_data *rar = nullptr;
  if (rar_archive_open(file, &rar) == RAR_OK) {
    char name[1100];
    size_t total = 0;
    const RarSink sink{discard, &total};
    while (rar_next_entry(rar, name, sizeof name) == RAR_OK) rar_extract_entry_to(rar, sink);
  }
  rar_archive_close(rar);
  qor_file_close(file);
  return 0;
}
