// Percent-encoding for the proxy variable of child programs. The user name
// is encoded like the password and the host, so that an "@" or "/" in it
// cannot move the proxy host a child connects to.
#include "platform/proc/proxy_env.h"

#include <cstring>

#include "platform/proc_utils.h"

namespace {

bool kept_as_is(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         strchr("!'()*-._", c) != nullptr;
}

void append_encoded(buffer *out, const char *text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p;
       ++p) {
    const char encoded[3] = {'%', kHex[*p >> 4], kHex[*p & 0xF]};
    const bool ok = kept_as_is(*p) ? BufferAppend(out, p, 1) != nullptr
                                   : BufferAppend(out, encoded, 3) != nullptr;
    if (!ok) exit_out_of_memory();
  }
}

buffer *new_buffer(size_t capacity) {
  buffer *out = BufferNew(capacity);
  if (!out) exit_out_of_memory();
  return out;
}

size_t encoded_bound(const char *text) { return 3 * strlen(text ? text : ""); }

}  // namespace

buffer *url_percent_encode(const char *text) {
  buffer *out = new_buffer(0);
  append_encoded(out, text);
  BufferCStr(out);
  return out;
}

buffer *proxy_env_string(const char *address, const char *user, const char *password,
                         unsigned port) {
  if (!address || !*address) return nullptr;
  static const char kPrefix[] = "http://";
  const char *host = strncmp(address, kPrefix, strlen(kPrefix)) == 0 ? address + strlen(kPrefix)
                                                                     : address;
  static const char kVariable[] = "http_proxy=http://";
  // Room for the longest form from the start: a buffer that grew would leave
  // the password behind in the block it outgrew.
  buffer *out = new_buffer(sizeof kVariable + encoded_bound(user) + encoded_bound(password) +
                           encoded_bound(host) + sizeof ":@:4294967295");
  if (!BufferAppendString(out, kVariable)) exit_out_of_memory();
  append_encoded(out, user);
  if (!BufferAppendString(out, ":")) exit_out_of_memory();
  append_encoded(out, password);
  if (!BufferAppendString(out, "@")) exit_out_of_memory();
  append_encoded(out, host);
  if (!BufferAppendFormat(out, ":%u", port)) exit_out_of_memory();
  return out;
}
