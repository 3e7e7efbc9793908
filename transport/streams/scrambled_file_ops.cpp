// Whole-file operations of the scrambled file handle: cutting the head,
// converting the stored form in place and copying between handles.
#include <algorithm>
#include <cstdlib>

#include "platform/lasterr.h"
#include "transport/streams/scramble.h"
#include "transport/streams/scrambled_file.h"

namespace {

// Cutting works through a stack buffer of this size, while the larger pieces of the other loops
// are allocated on the heap.
constexpr size_t kCutPiece = 4096;
constexpr size_t kPiece = 32768;

// Rewrites every byte of the file through transform, position restored.
int rewrite_all(scrambled_file *handle, size_t (*transform)(u8 *, size_t)) {
  const i64 position = qor_file_seek(handle->file, 0, 1);
  const i64 size = qor_file_get_size(handle->file);
  if (position < 0 || size < 0) return -1;
  u8 *buf = static_cast<u8 *>(malloc(kPiece));
  if (!buf) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return -1;
  }
  int rc = 0;
  // A file of 70000 bytes passes in pieces of 32768, 32768 and 4464.
  for (i64 at = 0; at < size && rc == 0;) {
    const size_t n = static_cast<size_t>(std::min<i64>(size - at, kPiece));
    // The raw file calls are used here because the handle's own read and write would apply its
    // flag on top of transform. The second seek brings the position back over the piece just read.
    if (qor_file_seek(handle->file, at, 0) != at ||
        qor_file_read(handle->file, buf, n) != static_cast<ssize_t>(n)) {
      rc = -1;
      break;
    }
    transform(buf, n);
    if (qor_file_seek(handle->file, at, 0) != at ||
        qor_file_write(handle->file, buf, n) != static_cast<ssize_t>(n))
      rc = -1;
    at += static_cast<i64>(n);
  }
  free(buf);
  if (qor_file_seek(handle->file, position, 0) != position) rc = -1;
  return rc;
}

}  // namespace

int scrambled_file_cut_head(scrambled_file *handle, u64 n) {
  if (!handle) return 0;
  if (n == 0) return 1;
  const i64 position = qor_file_seek(handle->file, 0, 1);
  const i64 size = qor_file_get_size(handle->file);
  if (position < 0 || size < 0) return -1;
  // Cutting exactly the whole size is refused too, so a cut leaves at least one byte.
  if (n >= static_cast<u64>(size)) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  const i64 cut = static_cast<i64>(n);
  u8 buf[kCutPiece];
  // The target lies below the source, so a write covers only bytes that are cut or already moved.
  // With n = 3 and 10000 bytes the passes move 4096, 4096 and 1805. A short read is fine, since
  // the next pass starts where it ended.
  for (i64 to = 0; to + cut < size;) {
    if (scrambled_file_seek(handle, to + cut, 0) != to + cut) return -1;
    const ssize_t got = scrambled_file_read(handle, buf, kCutPiece);
    if (got <= 0) return -1;
    // Keep is 1 because the next pass refills buf anyway.
    if (scrambled_file_seek(handle, to, 0) != to ||
        scrambled_file_write(handle, buf, static_cast<size_t>(got), 1) != got)
      return -1;
    to += got;
  }
  const i64 new_size = size - cut;
  if (scrambled_file_truncate(handle, static_cast<u64>(new_size)) != 0) return -1;
  const i64 back = std::min(position, new_size);
  return scrambled_file_seek(handle, back, 0) == back ? 0 : -1;
}

int scrambled_file_scramble_all(scrambled_file *handle) {
  if (handle->scrambled) return 0;
  if (rewrite_all(handle, ScrambleBuffer) != 0) return -1;
  // The flag changes only after the whole rewrite succeeded, since it decides how later reads and
  // writes treat the stored bytes.
  handle->scrambled = 1;
  return 0;
}

int scrambled_file_unscramble_all(scrambled_file *handle) {
  if (!handle->scrambled) return 0;
  if (rewrite_all(handle, UnscrambleBuffer) != 0) return -1;
  handle->scrambled = 0;
  return 0;
}

int scrambled_file_copy(scrambled_file *src, scrambled_file *dst) {
  if (scrambled_file_seek(src, 0, 0) != 0) return -1;
  u8 *buf = static_cast<u8 *>(malloc(kPiece));
  if (!buf) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return -1;
  }
  int rc = 0;
  for (;;) {
    const ssize_t got = scrambled_file_read(src, buf, kPiece);
    if (got == 0) break;
    if (got < 0 || scrambled_file_write(dst, buf, static_cast<size_t>(got), 1) != got) {
      rc = -1;
      break;
    }
  }
  free(buf);
  return rc;
}

int scrambled_file_copy_by_name(const char *src_name, const param_list *src_options,
                                const char *dst_name, const param_list *dst_options) {
  // The source is opened first, so a missing source fails before create always can empty an
  // existing target.
  scrambled_file *src =
      scrambled_file_open(src_name, src_options, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  if (!src) return -1;
  scrambled_file *dst =
      scrambled_file_open(dst_name, dst_options, QOR_ACCESS_WRITE, QOR_CREATE_ALWAYS);
  if (!dst) {
    scrambled_file_close(src);
    return -1;
  }
  int rc = scrambled_file_copy(src, dst);
  // A failed close of the target fails the copy; the source was only read, so its close result is
  // ignored.
  if (scrambled_file_close(dst) != 0) rc = -1;
  scrambled_file_close(src);
  return rc;
}
