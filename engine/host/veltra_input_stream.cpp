// The input stream over a borrowed open file.
#include "engine/host/veltra_input_stream.h"

// Serves reads, seeks and position queries from a file that SetFile lends it. The handle's own
// position is the only one kept, so every operation starts where the last one, or the file's
// owner, left it. A second SetFile is refused until Close drops the pointer, and Close leaves the
// file itself open.
u32 VeltraInputStream::SetFile(_qor_file_t_ *file) {
  if (file_) return INPUT_E_ATTACHED;
  if (!file) return INPUT_E_ARGUMENT;
  file_ = file;
  return INPUT_OK;
}

u32 VeltraInputStream::Close() {
  file_ = nullptr;
  return INPUT_OK;
}

u32 VeltraInputStream::Read(void *buf, u64 len, u64 *got) {
  if (!file_) {
    *got = 0;
    return INPUT_OK;
  }
  const ssize_t n = qor_file_read(file_, buf, len);
  if (n < 0) return INPUT_E_READ;
  *got = static_cast<u64>(n);
  return INPUT_OK;
}

u32 VeltraInputStream::Available(u64 *out) {
  if (!file_) return INPUT_E_NOT_OPEN;
  const i64 here = qor_file_seek(file_, 0, 1);
  if (here < 0) return INPUT_E_POSITION;
  const i64 end = qor_file_seek(file_, 0, 2);
  // Finding the end moved the shared position, so it must go back or the next Read would start at
  // the end. With 10 bytes and position 3 the answer is 7; a position past the end gives 0.
  if (end < 0 || qor_file_seek(file_, here, 0) < 0) return INPUT_E_POSITION;
  *out = end > here ? static_cast<u64>(end - here) : 0;
  return INPUT_OK;
}

u32 VeltraInputStream::ReadSegments(InputSegmentWriter, void *, u64, u64 *) {
  return INPUT_E_NOT_IMPLEMENTED;
}

u32 VeltraInputStream::Seek(i64 offset, int whence) {
  if (!file_) return INPUT_E_NOT_OPEN;
  // The file layer aborts on an unknown origin.
  if (whence < 0 || whence > 2) return INPUT_E_POSITION;
  return qor_file_seek(file_, offset, whence) < 0 ? INPUT_E_POSITION : INPUT_OK;
}

u32 VeltraInputStream::Tell(u64 *out) {
  if (!file_) return INPUT_E_NOT_OPEN;
  const i64 here = qor_file_seek(file_, 0, 1);
  if (here < 0) return INPUT_E_POSITION;
  *out = static_cast<u64>(here);
  return INPUT_OK;
}
