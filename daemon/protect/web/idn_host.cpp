// Decoding the "xn--" labels of a URL's host.
#include "daemon/protect/web/idn_host.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "daemon/protect/web/punycode.h"
#include "daemon/protect/web/url_split.h"
#include "platform/types.h"

namespace {

constexpr u32 kFirstCapacity = 64;
constexpr char kAcePrefix[] = "xn--";
constexpr size_t kAcePrefixLength = sizeof kAcePrefix - 1;

// Appends the UTF-8 form of a code point; one that is no Unicode scalar
// value (a surrogate or above U+10FFFF) is written as U+FFFD.
void append_utf8(std::string *out, u32 c) {
  if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | c >> 12);
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | c >> 18);
    *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The label's Punycode part decoded, lower-cased and appended; false when it
// does not decode. The capacity doubles only up to what the input can
// yield: each point takes at least one input character.
bool append_decoded(std::string *out, const char *label, size_t length) {
  std::vector<u32> points(kFirstCapacity);
  for (;;) {
    u32 count = static_cast<u32>(points.size());
    const int status = punycode_decode(static_cast<u32>(length), label, &count, points.data(),
                                       nullptr);
    if (status == PUNYCODE_SUCCESS) {
      for (u32 i = 0; i < count; i++)
        append_utf8(out, static_cast<u32>(towlower(static_cast<wint_t>(points[i]))));
      return true;
    }
    if (status != PUNYCODE_BIG_OUTPUT || points.size() > length) return false;
    points.resize(points.size() * 2);
  }
}

}  // namespace

char *idn_host_decode(const char *url) {
  if (!url) return nullptr;
  const char *host = nullptr;
  const char *path = nullptr;
  url_split(url, nullptr, nullptr, &host, &path, nullptr, nullptr);
  const char *host_end = path ? path : url + strlen(url);
  std::string out(url, host);
  for (const char *label = host; label < host_end;) {
    const size_t length = strcspn(label, "./");
    const char *end = label + length < host_end ? label + length : host_end;
    const size_t size = static_cast<size_t>(end - label);
    if (size >= kAcePrefixLength && memcmp(label, kAcePrefix, kAcePrefixLength) == 0) {
      if (size > UINT32_MAX ||
          !append_decoded(&out, label + kAcePrefixLength, size - kAcePrefixLength))
        return nullptr;
    } else {
      out.append(label, size);
    }
    label = end;
    if (label < host_end && *label == '.') out += *label++;
  }
  out += host_end;
  char *copy = static_cast<char *>(malloc(out.size() + 1));
  if (!copy) return nullptr;
  memcpy(copy, out.c_str(), out.size() + 1);
  return copy;
}

void idn_url_holder_set(idn_url_holder *holder, const char *url) {
  char *decoded = idn_host_decode(url);
  holder->text = decoded ? decoded : url;
  holder->owned = decoded != nullptr;
}

void idn_url_holder_release(idn_url_holder *holder) {
  if (holder->owned) free(const_cast<char *>(holder->text));
  holder->text = nullptr;
  holder->owned = false;
}
