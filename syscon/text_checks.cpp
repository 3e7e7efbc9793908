// Host-name, address and output-line routines.
#include "syscon/text_checks.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

// Checks names and addresses and cuts program output without keeping any state between calls. The
// host name check and the line routines walk the text once, treating the terminator as the end of
// the last label or line, while addresses are left to inet_pton. CR and LF each count as a break,
// so a CRLF pair encloses an empty line.
constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxLabel = 63;

bool label_char(char c) {
  // Explicit ranges keep the answer independent of the locale and well defined for negative char
  // values, which isalnum is not.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_break(char c) { return c == '\r' || c == '\n'; }

}  // namespace

bool hostname_is_valid(const char *name) {
  const size_t length = strlen(name);
  if (length == 0 || length > kMaxHostName) return false;
  size_t label = 0;
  for (const char *c = name;; ++c) {
    if (*c == '.' || *c == '\0') {
      // An empty label is how "a..b", ".leading" and "trailing." all fail: the dot or terminator
      // arrives with the count still 0.
      if (label == 0 || label > kMaxLabel) return false;
      if (*c == '\0') return true;
      label = 0;
    } else if (label_char(*c)) {
      ++label;
    } else {
      return false;
    }
  }
}

bool ip_address_is_valid(const char *text, bool ipv6, bool allow_prefix) {
  if (!ipv6) {
    in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
  }
  std::string host = text;
  const size_t slash = host.rfind('/');
  // Without allow_prefix the slash stays in the string and makes inet_pton refuse it.
  if (allow_prefix && slash != std::string::npos) {
    int prefix = -1;
    if (sscanf(host.c_str() + slash + 1, "%d", &prefix) != 1 || prefix < 0 || prefix > 128)
      return false;
    host.erase(slash);
  }
  in6_addr address;
  return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::vector<std::string> text_split_lines(const char *text) {
  std::vector<std::string> lines;
  if (!text) return lines;
  const char *start = text;
  for (const char *c = text;; ++c) {
    if (*c == '\0' || is_break(*c)) {
      // In "one\r\ntwo" the CR closes "one"; at the LF start equals c, so no empty piece is added.
      if (c > start) lines.emplace_back(start, c);
      if (*c == '\0') break;
      start = c + 1;
    }
  }
  return lines;
}

// Returns a pointer into text, not a copy, so it lives no longer than text does and is not
// terminated at the line's end; callers need *len for that.
const char *text_line_value(const char *text, const char *key, size_t *len) {
  if (!text) return nullptr;
  const size_t key_length = strlen(key);
  const char *line = text;
  while (*line) {
    const char *end = line;
    while (*end && !is_break(*end)) ++end;
    if (static_cast<size_t>(end - line) >= key_length && strncmp(line, key, key_length) == 0) {
      if (len) *len = static_cast<size_t>(end - line) - key_length;
      return line + key_length;
    }
    // The last line may end at the terminator, and stepping over that would read past the text.
    if (!*end) break;
    line = end + 1;
  }
  return nullptr;
}

std::string command_error_detail(const char *output) {
  const std::string text = output ? output : "";
  const size_t line_break = text.find_first_of("\r\n");
  const size_t sentence = text.find(". ");
  // A sentence end counts only before the first break: "line. then\nmore" gives "line.", with the
  // period kept by the + 1.
  if (sentence != std::string::npos && (line_break == std::string::npos || sentence < line_break))
    return text.substr(0, sentence + 1);
  if (line_break == std::string::npos) return text;
  std::string detail = text.substr(0, line_break);
  // Trailing breaks alone are not more text, so "line one\n\n" gets no dots.
  if (text.find_first_not_of("\r\n", line_break) != std::string::npos) detail += "...";
  return detail;
}
