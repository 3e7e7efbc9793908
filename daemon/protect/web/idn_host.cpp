// Decoding the "xn--" labels of a URL's host.
#include "daemon/protect/web/idn_host.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>

#include "daemon/protect/web/punycode.h"
#include "daemon/protect/web/url_split.h"
#include "platform/types.h"

namespace {

constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxNameLength = 253;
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
// does not decode. Each point takes at least one input character, so a
// capacity of the label's length is always enough: one decoding.
bool append_decoded(std::string *out, const char *label, size_t length) {
  u32 points[kMaxLabelLength];
  u32 count = static_cast<u32>(length);
  if (punycode_decode(static_cast<u32>(length), label, &count, points, nullptr) !=
      PUNYCODE_SUCCESS)
    return false;
  for (u32 i = 0; i < count; i++)
    append_utf8(out, static_cast<u32>(towlower(static_cast<wint_t>(points[i]))));
  return true;
}

// Whether name (the host after any user-info) has the size of a DNS name:
// no label over 63 characters, none over 253 in all. Others are not
// decoded, which also bounds the work a host name can cost.
bool dns_sized(const char *name, size_t length) {
  if (length > kMaxNameLength) return false;
  for (size_t at = 0; at <= length;) {
    const char *dot = static_cast<const char *>(memchr(name + at, '.', length - at));
    const size_t end = dot ? static_cast<size_t>(dot - name) : length;
    if (end - at > kMaxLabelLength) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

char *idn_host_decode(const char *url) {
  if (!url) return nullptr;
  const char *host = nullptr;
  url_split(url, nullptr, nullptr, &host, nullptr, nullptr, nullptr);
  const char *host_end = host + strcspn(host, "/?#");
  const char *at_sign = static_cast<const char *>(
      memrchr(host, '@', static_cast<size_t>(host_end - host)));
  const char *name = at_sign ? at_sign + 1 : host;
  if (!dns_sized(name, static_cast<size_t>(host_end - name))) return nullptr;
  std::string out(url, name);
  for (const char *label = name; label < host_end;) {
    const size_t length = strcspn(label, "./");
    const char *end = label + length < host_end ? label + length : host_end;
    const size_t size = static_cast<size_t>(end - label);
    if (size >= kAcePrefixLength && size <= kMaxLabelLength &&
        memcmp(label, kAcePrefix, kAcePrefixLength) == 0) {
      if (!append_decoded(&out, label + kAcePrefixLength, size - kAcePrefixLength))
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
