// Server addresses and the file names update.ver gives relative to them.
#include <strings.h>

#include <cstring>
#include <string>

#include "update/client/update_files.h"

namespace {

// Normalizes server addresses and joins file names to them, using forward slashes throughout. A
// name starting with a slash goes behind the root, another one behind the base, and a full address
// stays as it is. upd_address_root yields forms that suit this joining: a root without its closing
// slash and an address with one.
void forward_slashes(char *text) {
  for (; *text; ++text)
    if (*text == '\\') *text = '/';
}

bool starts_with_ignoring_case(const char *text, const char *prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Where the path of address begins: after "scheme://host", after
// "//host/share" (also behind "FILE:"), or at the first "/".
size_t root_length(const char *address) {
  const char *start = address;
  bool share = false;
  if (starts_with_ignoring_case(address, "FILE:")) {
    start = address + 5;
    share = true;
  }
  if (strncmp(start, "//", 2) == 0) {
    start += 2;
    share = true;
  } else if (const char *scheme = strstr(start, "://")) {
    start = scheme + 3;
  }
  const char *end = strchr(start, '/');
  if (share && end) end = strchr(end + 1, '/');
  return end ? static_cast<size_t>(end - address) : strlen(address);
}

}  // namespace

bool upd_resolve_file(char *name, size_t size, const char *base, const char *root) {
  if (!name || size == 0) return false;
  forward_slashes(name);
  if (strchr(name, ':') || strncmp(name, "//", 2) == 0) return true;
  const char *prefix = name[0] == '/' ? root : base;
  if (!prefix || !prefix[0]) return true;
  const std::string resolved = std::string(prefix) + name;
  // A result that does not fit leaves name without the prefix, though its backslashes are already
  // converted.
  if (resolved.size() >= size) return false;
  memcpy(name, resolved.c_str(), resolved.size() + 1);
  return true;
}

void upd_address_root(char *address, size_t size, char *root_out, size_t root_size) {
  if (!address || size == 0) return;
  forward_slashes(address);
  if (root_out && root_size > 0) {
    size_t n = root_length(address);
    if (n >= root_size) n = root_size - 1;
    memcpy(root_out, address, n);
    root_out[n] = '\0';
  }
  const size_t length = strlen(address);
  // Needs room for the slash and the terminator; otherwise the address stays without the slash. An
  // empty address becomes "/".
  if ((length == 0 || address[length - 1] != '/') && length + 1 < size) {
    address[length] = '/';
    address[length + 1] = '\0';
  }
}
