// Normalising a URL in place.
#include "daemon/protect/web/url_normalize.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/protect/web/url_split.h"
#include "platform/charset.h"
#include "platform/escape.h"
#include "platform/types.h"

namespace {

// Writes c as UTF-8 (the six-byte scheme) at out -> bytes written.
size_t put_utf8(char *out, u32 c) {
  const size_t n = Utf8CodePointSize(c);
  if (n == 1) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  static const u8 kLead[] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  for (size_t i = n - 1; i > 0; i--) {
    out[i] = static_cast<char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  out[0] = static_cast<char>(kLead[n] | c);
  return n;
}

// The escape that text ends with, when it ends with one (%XX, or %uXXXX
// as UTF-8), replaced by what it stands for -> whether there was one.
// Escapes of a NUL stay.
bool decode_last_escape(std::string *text) {
  const size_t size = text->size();
  u32 value = 0;
  if (size >= 3 && ParsePercentEscape(text->data() + size - 3, 3, &value, 0) == 3 &&
      value != 0) {
    text->resize(size - 3);
    *text += static_cast<char>(value);
    return true;
  }
  if (size >= 6 && ParsePercentEscape(text->data() + size - 6, 6, &value, 1) == 6 &&
      value != 0) {
    char bytes[8];
    const size_t n = put_utf8(bytes, value);
    text->resize(size - 6);
    text->append(bytes, n);
    return true;
  }
  return false;
}

// Every escape decoded, and those the decoding forms, until none is left.
// Each character goes onto the output, where it may complete an escape
// with what is already there; a decoded character goes back on the same
// way. The output never holds an escape, and as escapes cannot overlap the
// result is the one repeated passes reach, in time linear in the length.
std::string decode_escapes(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    while (decode_last_escape(&out)) {
    }
  }
  return out;
}

// Sequence length a lead byte announces in the six-byte scheme, 0 for a
// byte that leads none.
size_t sequence_length(u8 lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xF8 && lead <= 0xFB) return 5;
  if (lead >= 0xFC && lead <= 0xFD) return 6;
  return 0;
}

// Overlong sequences in their shortest form; an overlong NUL stays.
void shortest_forms(std::string *text) {
  std::string out;
  out.reserve(text->size());
  for (size_t i = 0; i < text->size();) {
    const u8 lead = static_cast<u8>((*text)[i]);
    const size_t n = sequence_length(lead);
    bool whole = n > 0 && i + n <= text->size();
    for (size_t k = 1; whole && k < n; k++) whole = (static_cast<u8>((*text)[i + k]) & 0xC0) == 0x80;
    if (!whole) {
      out += (*text)[i++];
      continue;
    }
    u32 c = lead & (0x7F >> n);
    for (size_t k = 1; k < n; k++) c = c << 6 | (static_cast<u8>((*text)[i + k]) & 0x3F);
    if (c != 0 && Utf8CodePointSize(c) < n) {
      char bytes[8];
      out.append(bytes, put_utf8(bytes, c));
    } else {
      out.append(*text, i, n);
    }
    i += n;
  }
  text->swap(out);
}

void lower_ascii(std::string *text, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if ((*text)[i] >= 'A' && (*text)[i] <= 'Z') (*text)[i] = static_cast<char>((*text)[i] - 'A' + 'a');
}

// Every run of "/" as one "/".
void collapse_slashes(std::string *path) {
  std::string out;
  for (char c : *path)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  path->swap(out);
}

// Every "/./" as "/", also where removing one forms the next.
void drop_dot_segments(std::string *path) {
  std::string out;
  for (char c : *path) {
    out += c;
    if (out.size() >= 3 && out.compare(out.size() - 3, 3, "/./") == 0) out.resize(out.size() - 2);
  }
  path->swap(out);
}

bool ends_with(const std::string &text, const char *tail) {
  const size_t n = strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Resolves ".." segments of path (which starts with "/").
std::string resolve_dots(const std::string &path) {
  std::vector<std::string> segments;
  for (size_t at = 1; at <= path.size();) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    segments.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> kept;
  size_t drop = 0;
  for (size_t i = segments.size(); i-- > 0;) {
    if (segments[i] == "..") {
      drop++;
    } else if (drop > 0) {
      drop--;
    } else {
      kept.push_back(segments[i]);
    }
  }
  std::string out;
  for (size_t i = 0; i < drop; i++) out += "/..";
  for (size_t i = kept.size(); i-- > 0;) out += "/" + kept[i];
  return out;
}

}  // namespace

size_t url_normalize(char *url) {
  if (!url || !*url) return 0;
  const size_t input_length = strlen(url);
  std::string text = decode_escapes(std::string(url, input_length));
  if (!Utf8IsValid(text.c_str())) text.assign(url, input_length);
  shortest_forms(&text);

  const char *scheme = nullptr, *separator = nullptr, *host = nullptr, *path = nullptr,
             *query = nullptr, *fragment = nullptr;
  url_split(text.c_str(), &scheme, &separator, &host, &path, &query, &fragment);
  const char *base = text.c_str();
  if (scheme) lower_ascii(&text, 0, static_cast<size_t>(separator - base));
  const size_t host_at = static_cast<size_t>(host - base);
  const size_t path_at = path ? static_cast<size_t>(path - base) : text.size();
  lower_ascii(&text, host_at, path_at);
  if (path) {
    const char *rest = query ? query : fragment;
    const size_t rest_at = rest ? static_cast<size_t>(rest - base) : text.size();
    std::string clean = text.substr(path_at, rest_at - path_at);
    const std::string tail = text.substr(rest_at);
    for (char &c : clean)
      if (c == '\\') c = '/';
    collapse_slashes(&clean);
    const bool trailing_slash = ends_with(clean, "/");
    if (trailing_slash) clean.pop_back();
    drop_dot_segments(&clean);
    if (ends_with(clean, "/.")) clean.resize(clean.size() - 2);
    if ((clean.size() > 4 && ends_with(clean, "/..")) || clean.find("/../") != std::string::npos)
      clean = resolve_dots(clean);
    if (trailing_slash && clean.empty() && !tail.empty()) clean = "/";
    text = text.substr(0, path_at) + clean + tail;
  }
  // Every step shortens the text or keeps its length.
  if (text.size() > input_length) abort();
  memcpy(url, text.c_str(), text.size() + 1);
  return text.size();
}
