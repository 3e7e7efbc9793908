// Reads a file name's text form back into the name's bytes, as a reader of
// the shown and reported names does.
#pragma once

#include <string>

namespace name_text_test {

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string name_of(const std::string &text) {
  std::string name;
  for (size_t at = 0; at < text.size();) {
    if (text[at] == '\\' && at + 3 < text.size() && text[at + 1] == 'x' &&
        hex_value(text[at + 2]) >= 0 && hex_value(text[at + 3]) >= 0) {
      name += static_cast<char>(hex_value(text[at + 2]) * 16 + hex_value(text[at + 3]));
      at += 4;
    } else {
      name += text[at++];
    }
  }
  return name;
}

}  // namespace name_text_test
