// Writing a whole buffer to a descriptor: short and interrupted writes go
// on until every byte is out or a write fails.
#pragma once

#include <cstddef>
#include <string>

// true once all size bytes are written; false when a write fails (errno
// tells why) or takes nothing.
bool write_all(int fd, const void *data, size_t size);

inline bool write_all(int fd, const std::string &text) {
  return write_all(fd, text.data(), text.size());
}
