// Writing a whole buffer to a descriptor, and reading one: short and
// interrupted calls go on until every byte is through, the end of the
// file, or a failure.
#pragma once

#include <cstddef>
#include <string>

// true once all size bytes are written; false when a write fails (errno
// tells why) or takes nothing.
bool write_all(int fd, const void *data, size_t size);

inline bool write_all(int fd, const std::string &text) {
  return write_all(fd, text.data(), text.size());
}

// The bytes read into data, up to size: fewer only at the end of the file
// or where a read fails.
size_t read_all(int fd, void *data, size_t size);
