// Following the scanner to its fallback socket name: taken only from the
// block the manager's own scanner created, and only in the form the
// scanner gives it, so no other process can point the manager elsewhere.
#include "daemon/manager/scanner_socket_name.h"

#include <cctype>
#include <cstring>

#include "ipc/daemon_discovery.h"

namespace {

constexpr size_t kNameSize = 256;

// The block's copy of the name, kept for the caller.
char published[kNameSize];

}  // namespace

bool is_fallback_socket_name(const char *sock_path, const char *name) {
  const size_t length = strlen(sock_path);
  if (length == 0 || strncmp(name, sock_path, length) != 0 || name[length] != '.') return false;
  const char *number = name + length + 1;
  if (!*number) return false;
  for (const char *at = number; *at; ++at)
    if (!isdigit(static_cast<unsigned char>(*at))) return false;
  return true;
}

const char *scanner_socket_path(pid_t scanner, const char *sock_path) {
  pid_t creator = 0;
  const char *block = scanner > 0 ? daemon_address_from_shm(&creator) : nullptr;
  if (!block || creator != scanner || block[0] != '\0') return sock_path;
  // An abstract name: a NUL byte, then the path.
  memcpy(published, block + 1, kNameSize - 1);
  published[kNameSize - 1] = '\0';
  return is_fallback_socket_name(sock_path, published) ? published : sock_path;
}
