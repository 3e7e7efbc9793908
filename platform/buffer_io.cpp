// Moving a byte buffer's data to and from descriptors and stdio streams.
#include "platform/buffer.h"

#include <unistd.h>

#include <algorithm>

ssize_t BufferReadFd(buffer *buf, int fd, size_t n) {
  // Room for n bytes must exist before read writes straight into the storage. If it cannot be had,
  // fd is left unread.
  if (BufferReserve(buf, n) != 0) return -1;
  ssize_t got = read(fd, BufferEnd(buf), n);
  // Adds the count that arrived, not n, so a short read, end of file (0) or an error (-1) leaves
  // the length right.
  if (got > 0) BufferAdjustLength(buf, got);
  return got;
}

ssize_t BufferWriteFd(const buffer *buf, int fd) {
  if (buf->length == 0) return 0;
  return write(fd, BufferData(buf), buf->length);
}

int BufferWriteFdMax(const buffer *buf, int fd, size_t max) {
  size_t n = std::min(max, buf->length);
  if (n == 0) return 0;
  ssize_t put = write(fd, BufferData(buf), n);
  // A partial write also gives 1, although some bytes have then gone out.
  return put >= 0 && static_cast<size_t>(put) == n ? 0 : 1;
}

size_t BufferWriteFile(const buffer *buf, FILE *fp) {
  if (buf->length == 0) return 0;
  return fwrite(BufferData(buf), 1, buf->length, fp);
}

int BufferWriteFileMax(const buffer *buf, FILE *fp, size_t max) {
  size_t n = std::min(max, buf->length);
  if (n == 0) return 0;
  return fwrite(BufferData(buf), 1, n, fp) == n ? 0 : 1;
}

int BufferDump(const buffer *buf) {
  const char *data = BufferData(buf);
  // The cast makes the output independent of whether char is signed: byte 0xFF prints as [-1].
  for (size_t i = 0; i < buf->length; ++i) printf("[%d]", static_cast<signed char>(data[i]));
  return 0;
}
