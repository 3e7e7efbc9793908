// Raw socket addresses of any length and content through every reader.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "platform/qor_socket.h"

// Each input becomes one raw entry, which is then printed, read, hashed and compared with its
// clone.
extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (size > 4096) return 0;
  _qor_sockaddr_t_ *a = qor_sockaddr_create_raw(data, static_cast<u32>(size));
  if (!a) return 0;
  _qor_sockaddr_t_ *b = qor_sockaddr_clone(a);
  char text[128];
  int port;
  // With size 0 nothing may be written, and text is still uninitialised here.
  qor_sockaddr_to_string(a, text, 0, &port);
  for (size_t room : {size_t{1}, size_t{8}, sizeof text}) {
    qor_sockaddr_to_string(a, text, room, &port);
    if (strnlen(text, room) == room) __builtin_trap();  // always terminated
  }
  qor_sockaddr_get_family(a);
  qor_sockaddr_in_addr(a, &port);
  qor_sockaddr_in6_addr(a, &port);
  if (const char *path = qor_sockaddr_unix_path(a)) (void)strlen(path);
  qor_sockaddr_hash(a);
  // A clone must compare equal, except for unsupported families, where the comparison gives -1
  // even for identical bytes.
  if (b && qor_sockaddr_compare(a, b) != 0 && qor_sockaddr_get_family(a) != -1) __builtin_trap();
  qor_sockaddr_destroy(b);
  qor_sockaddr_destroy(a);
  return 0;
}
