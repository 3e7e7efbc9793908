// Cutting a range of bytes out of an open file: the tail moves down in
// chunks through one stack buffer, then the file is shortened.
#include "update/client/file_range.h"

namespace {

constexpr i64 kChunk = 2048;

}  // namespace

i64 file_remove_range(_qor_file_t_ *file, i64 offset, i64 length) {
  if (length == 0) return 0;
  if (!file || offset < 0 || length < 0) return -1;
  const i64 size = qor_file_get_size(file);
  if (size < 0 || size - length < offset) return -1;
  i64 remaining = size - offset - length;
  u8 buffer[kChunk];
  while (remaining > 0) {
    const i64 n = remaining < kChunk ? remaining : kChunk;
    if (qor_file_seek(file, -remaining, 2) < 0) return -1;
    if (qor_file_read(file, buffer, static_cast<size_t>(n)) != n) return -1;
    if (qor_file_seek(file, offset, 0) < 0) return -1;
    if (qor_file_write(file, buffer, static_cast<size_t>(n)) != n) return -1;
    offset += n;
    remaining -= n;
  }
  if (qor_file_truncate(file, static_cast<u64>(size - length)) != 0) return -1;
  return length;
}
