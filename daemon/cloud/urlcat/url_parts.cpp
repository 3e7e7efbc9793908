// URL parsing and percent-decoding.
#include "daemon/cloud/urlcat/url_parts.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

// Cuts a URL or a bare host-and-path text into its parts by searching for separators, without
// rejecting any input. url_parts::parse settles the scheme, then the user part, port and host,
// then path and query, with start and authority_end bounding the authority. Host and path go
// through percent_decode only after the cuts are made, so an encoded separator such as %2F does
// not split the text.
std::string to_lower_copy(const std::string &text) {
  std::string out = text;
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string percent_decode(const std::string &text) {
  const size_t n = text.size();
  // Shorter texts hold no whole "%xx", and the unsigned n - 2 below would wrap around for sizes 0
  // and 1.
  if (n < 3) return text;
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n - 2) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    const char pair[3] = {text[i + 1], text[i + 2], '\0'};
    char *end = nullptr;
    const long value = strtol(pair, &end, 16);
    // Both characters must have been used: "4z" stops strtol at pair + 1, so the "%" is kept and
    // scanning resumes right after it.
    if (end == pair + 2) {
      out += static_cast<char>(value & 0xFF);
      i += 3;
    } else {
      out += '%';
      ++i;
    }
  }
  out.append(text, i, std::string::npos);
  return out;
}

static u32 default_port(const std::string &scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// An unsigned decimal after leading blanks; false when no digit follows.
// Values beyond 32 bits stay at the largest one.
static bool read_port(const std::string &text, size_t at, u32 *port) {
  while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
  u64 value = 0;
  bool any = false;
  for (; at < text.size() && isdigit(static_cast<unsigned char>(text[at])); ++at) {
    value = value * 10 + static_cast<u64>(text[at] - '0');
    // Clamping at each digit keeps the next value * 10 + 9 far inside 64 bits, however many digits
    // follow.
    if (value > UINT32_MAX) value = UINT32_MAX;
    any = true;
  }
  if (any) *port = static_cast<u32>(value);
  return any;
}

void url_parts::parse(const std::string &t) {
  constexpr size_t npos = std::string::npos;
  const size_t separator = t.find("://");
  const size_t slash = t.find('/');
  const size_t backslash = t.find('\\');
  size_t start = 0;
  if (separator != npos && separator < slash && separator < backslash) {
    scheme = to_lower_copy(t.substr(0, separator));
    start = separator + 3;
  } else {
    scheme = "http";
  }
  port = default_port(scheme);

  size_t authority_end = t.find_first_of("/\\", start);
  if (authority_end == npos) authority_end = t.size();
  const size_t at = t.find('@', start);
  if (at != npos && at < authority_end) {
    userinfo = t.substr(start, at - start);
    start = at + 1;
  }
  size_t host_end = authority_end;
  const size_t colon = t.find(':', start);
  if (colon != npos && colon < authority_end) {
    // Without a digit after the colon, port keeps the scheme's default set above.
    read_port(t, colon + 1, &port);
    host_end = colon;
  }
  host = percent_decode(to_lower_copy(t.substr(start, host_end - start)));

  if (authority_end == t.size()) {
    path = "/";
  } else {
    size_t path_start = authority_end;
    while (path_start + 1 < t.size() && (t[path_start + 1] == '/' || t[path_start + 1] == '\\'))
      ++path_start;
    size_t mark = t.find('?', path_start);
    if (mark == npos) mark = t.find('#', path_start);
    if (mark != npos) {
      path = percent_decode(t.substr(path_start, mark - path_start));
      query = t.substr(mark);
    } else {
      path = percent_decode(t.substr(path_start));
    }
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
}
