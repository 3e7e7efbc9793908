// Base64 for property-list data values. Decoding is deliberately lenient:
// agents wrap and indent the text of data elements.
#include "daemon/mgmt/plist/plist_base64.h"

#include "platform/base64.h"

// Converts between raw bytes and base64 text. The decoder shifts 6-bit values into an accumulator
// and emits a byte whenever eight bits are waiting; the encoder leaves the work to Base64Encode.
int base64_char_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return -1;
  return -2;
}

std::string base64_decode_string(const std::string &in) {
  std::string out;
  out.reserve(in.size() * 3 / 4 + 1);
  unsigned bits = 0;
  int pending = 0;
  for (char c : in) {
    int value = base64_char_value(c);
    if (value == -1) break;
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(value);
    pending += 6;
    // For "YQ==" the values 24 and 16 make bits 1552 with 12 pending; shifting right by 4 gives
    // 97, 'a', and the last four bits are never emitted.
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  return out;
}

std::string base64_encode_string(const std::string &in) {
  // Four characters per started group of three bytes, plus room for the terminator.
  std::string out((in.size() + 2) / 3 * 4 + 2, '\0');
  size_t written = 0;
  if (!Base64Encode(in.data(), in.size(), &out[0], out.size(), &written)) return std::string();
  out.resize(written - 1);  // the terminator is counted
  return out;
}
