// The scrambled file handle: opening, transfers and the plain file
// operations on the underlying file.
#include "transport/streams/scrambled_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "platform/qor_path.h"
#include "transport/streams/scramble.h"

scrambled_file *scrambled_file_open_state(const char *name, const param_list *options, u32 access,
                                          u32 disposition, u8 *scrambled) {
  // The handle is allocated before the file is opened, so running out of memory leaves no open
  // file to clean up.
  auto *handle = static_cast<scrambled_file *>(malloc(sizeof(scrambled_file)));
  if (!handle) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return nullptr;
  }
  handle->file = qor_file_open(name, options, access, disposition);
  if (!handle->file) {
    free(handle);
    return nullptr;
  }
  // The mode is fixed here for the life of the handle; reads and writes both follow it. *scrambled
  // is written only when the open succeeds.
  handle->scrambled = ParamListHas(options, PARAM_TAG_ENCODED_NAME) ? 1 : 0;
  if (scrambled) *scrambled = static_cast<u8>(handle->scrambled);
  return handle;
}

scrambled_file *scrambled_file_open(const char *name, const param_list *options, u32 access,
                                    u32 disposition) {
  return scrambled_file_open_state(name, options, access, disposition, nullptr);
}

int scrambled_file_close(scrambled_file *handle) {
  if (!handle) return 0;
  // The handle is freed even if closing the file fails, so the caller must not use it again
  // whatever rc says.
  const int rc = qor_file_close(handle->file);
  free(handle);
  return rc;
}

ssize_t scrambled_file_read(scrambled_file *handle, void *buf, size_t len) {
  const ssize_t n = qor_file_read(handle->file, buf, len);
  // Only the n bytes that arrived are converted. Since each byte stands alone, this works after a
  // short read or from any file position.
  if (n > 0 && handle->scrambled &&
      UnscrambleBuffer(static_cast<u8 *>(buf), static_cast<size_t>(n)) != static_cast<size_t>(n))
    return -1;
  return n;
}

ssize_t scrambled_file_write(scrambled_file *handle, void *buf, size_t len, int keep) {
  if (!handle->scrambled) return qor_file_write(handle->file, buf, len);
  // The caller's buffer is scrambled in place, so it must be writable. A nonzero keep leaves it
  // scrambled; otherwise all len bytes are restored, even when fewer were written.
  ScrambleBuffer(static_cast<u8 *>(buf), len);
  const ssize_t n = qor_file_write(handle->file, buf, len);
  if (!keep) UnscrambleBuffer(static_cast<u8 *>(buf), len);
  return n;
}

ssize_t scrambled_file_write_copy(scrambled_file *handle, const void *data, size_t size) {
  // malloc(0) may return null, which would look like a lack of memory.
  if (size == 0) return 0;
  void *copy = malloc(size);
  if (!copy) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return -1;
  }
  memcpy(copy, data, size);
  // The copy protects the caller's const data from in-place scrambling. It is thrown away
  // afterwards, so keep is 1 to skip restoring it.
  const ssize_t n = scrambled_file_write(handle, copy, size, 1);
  free(copy);
  return n;
}

ssize_t scrambled_file_printf(scrambled_file *handle, const char *format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  // Text beyond 2047 characters is cut off. For 3000 characters n is 3000 but the buffer holds
  // 2047, so the length comes from strlen.
  return scrambled_file_write(handle, text, strlen(text), 1);
}

// Scrambling keeps every byte at its place, so offsets and sizes are the same as in the plain file
// and pass through unchanged.
i64 scrambled_file_seek(scrambled_file *handle, i64 offset, int whence) {
  return qor_file_seek(handle->file, offset, whence);
}

int scrambled_file_flush(scrambled_file *handle) {
  // A missing handle is an error here, while scrambled_file_close accepts it and returns 0.
  if (!handle) return -1;
  return qor_file_flush(handle->file);
}

int scrambled_file_truncate(scrambled_file *handle, u64 length) {
  return qor_file_truncate(handle->file, length);
}

i64 scrambled_file_size(scrambled_file *handle) { return qor_file_get_size(handle->file); }

int scrambled_file_delete(const char *name) { return qor_file_delete(name, nullptr); }
