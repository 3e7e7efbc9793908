// Escaping of URLs into question names, and text encodings.
#include "daemon/cloud/urlcat/category_name.h"

#include <cctype>
#include <cstdio>

#include "daemon/cloud/urlcat/url_parts.h"
#include "platform/crc16.h"

void append_label(std::string &name, std::string &label) {
  while (true) {
    size_t limit = 63;
    if (!name.empty()) {
      if (name.back() == '.') {
        // A name ending in '.' means the label before was empty. The second dot is written as an
        // escape, as DNS allows no empty label inside a name: "x..y" gives "x._-2ey". Its four
        // characters lower the limit to 59.
        name += "_-2e";
        limit = 59;
      } else {
        name += '.';
      }
    }
    if (label.size() <= limit) {
      name += label;
      label.clear();
      return;
    }
    size_t d = limit - 3;
    if (label[d - 1] == '_' && label[d] == '-') --d;  // never split an escape's start
    name.append(label, 0, d);
    name += "_-0";
    label.erase(0, d);
  }
}

static bool ends_with(const std::string &s, const char *tail, size_t n) {
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string escape_url_labels(const std::string &text) {
  std::string name;
  name.reserve(2 * text.size());
  std::string label;
  label.reserve(64);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '#' || c == '?') break;
    if (c == '.') {
      if (i > 0) append_label(name, label);
    } else if (c == '/') {
      // The marker closes the label, so a path boundary reads "_-." in the name;
      // category_query_name looks for exactly that when it drops segments.
      label += "_-";
      append_label(name, label);
    } else if (c == ':') {
      label += "_--";
    } else if (c == '%') {
      label += "_-25";
    } else if (c == '_') {
      // A literal "_-" is doubled so that it cannot be read as the start of an escape; a lone '_'
      // stays.
      if (i + 1 < text.size() && text[i + 1] == '-') {
        label += "_-_-";
        ++i;
      } else {
        label += '_';
      }
    } else if (c == '-' || (c >= 1 && c <= 0x7F && isalnum(c))) {
      label += static_cast<char>(c);
    } else {
      char escape[8];
      // The width pads with a space, so byte 0x01 becomes "_- 1".
      snprintf(escape, sizeof escape, "_-%2x", c);
      label += escape;
    }
  }
  append_label(name, label);
  // The last append leaves a dot when the text ended in '/' or '.'. "dom.tld/" arrives as
  // "dom.tld_-." and loses the marker; "dom.tld." becomes "dom.tld_-2e".
  while (true) {
    if (name.size() > 2 && ends_with(name, "_-.", 3)) {
      name.resize(name.size() - 3);
    } else if (!name.empty() && name.back() == '.') {
      name.pop_back();
      name += "_-2e";
    } else {
      break;
    }
  }
  return name;
}

std::string category_query_name(const std::string &token, const std::string &zone,
                                const std::string &url) {
  // Decoding comes first, so "%20" is escaped as one byte, "_-20", and not as a percent sign and
  // two digits.
  std::string labels = escape_url_labels(percent_decode(url));
  for (int pass = 0; pass < 63; ++pass) {
    if (labels.empty()) break;
    if (labels.back() != '.' && labels.size() + token.size() + zone.size() + 5 <= 253) break;
    // Searching back from 256 lets the first pass drop everything far beyond the limit at once.
    const size_t cut = labels.rfind("_-.", 256);
    if (cut != std::string::npos) {
      labels.erase(cut);  // the last path segment goes
    } else {
      const size_t dot = labels.find('.');
      // With no path left the name shrinks from the left, keeping the registered end of the host.
      // Without a dot nothing changes, and the pass limit ends the loop.
      if (dot != std::string::npos) labels.erase(0, dot + 1);  // the first host label goes
    }
  }
  return labels + "." + token + ".a.a." + zone;
}

void base32_encode(const std::string &in, std::string &out) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  out.clear();
  out.reserve((in.size() * 8 + 4) / 5);
  u32 bits = 0;
  int count = 0;
  for (unsigned char c : in) {
    // Old bits may fall off the top: at most 4 are pending when a byte comes in. For "f"
    // (01100110) the loop emits 01100, 'm', and the rest 110 is filled to 11000, 'y'.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 5) {
      out += kAlphabet[(bits >> (count - 5)) & 0x1F];
      count -= 5;
    }
  }
  if (count > 0) out += kAlphabet[(bits << (5 - count)) & 0x1F];
}

void hex_encode(const u8 *data, int len, char *out) {
  if (!data || !out) return;
  static const char kDigits[] = "0123456789abcdef";
  int i = 0;
  for (; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  out[2 * (len > 0 ? len : 0)] = '\0';
}

std::string crc16_text(const std::string &text) {
  char out[5];
  snprintf(out, sizeof out, "%04x", crc16_update(text.data(), text.size(), 0xFFFF));
  return out;
}
