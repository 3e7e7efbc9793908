// Writing and reading a whole buffer through a descriptor.
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

bool write_all(int fd, const void *data, size_t size) {
  const char *at = static_cast<const char *>(data);
  while (size) {
    const ssize_t n = write(fd, at, size);
    // An interrupted call transferred nothing, so it is repeated with the position and the
    // remaining size unchanged.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 also ends the loop, which would otherwise repeat forever without progress.
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

size_t read_all(int fd, void *data, size_t size) {
  char *at = static_cast<char *>(data);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, at + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}
