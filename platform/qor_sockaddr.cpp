// Address lists: building them by resolution, from raw bytes or local paths,
// reading their parts, printing and ordering them.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/crc32.h"
#include "platform/lasterr.h"
#include "platform/qor_socket.h"
#include "platform/str.h"
#include "platform/strformat.h"

namespace {

// Room that every family's fields fit into, plus a terminator for paths.
constexpr size_t kAddrRoom = sizeof(sockaddr_storage) + 1;
// On Linux sun_path has 108 bytes, so the two path builders below can store at most 107 characters
// ahead of the final zero.
constexpr size_t kUnixPathRoom = sizeof(sockaddr_un::sun_path);

// The entry owns its copy of the address, so the caller's bytes need not outlive the call. calloc
// leaves next null, which lets the list builders append entries without ending the list
// themselves.
_qor_sockaddr_t_ *entry_new(const void *addr, u32 len, int family, int socktype, int protocol) {
  auto *entry = static_cast<_qor_sockaddr_t_ *>(calloc(1, sizeof(_qor_sockaddr_t_)));
  void *copy = calloc(1, len > kAddrRoom ? len + size_t{1} : kAddrRoom);
  // One check covers both allocations; free accepts a null pointer, so whichever block was
  // obtained is released.
  if (!entry || !copy) {
    free(entry);
    free(copy);
    qor_lasterr_set(QOR_KIND_ERRNO, ENOMEM);
    return nullptr;
  }
  // qor_sockaddr_create_raw lets a null addr through when len is 0, and memcpy must not be given a
  // null pointer even for zero bytes.
  if (len) memcpy(copy, addr, len);
  entry->addr = copy;
  entry->addrlen = len;
  entry->family = family;
  entry->socktype = socktype;
  entry->protocol = protocol;
  return entry;
}

// The type sits in bits 8-9: 0x100 >> 8 gives 1 for stream, 0x200 gives 2 for datagram. Both bits
// together, as in 0x300, count as no type, just like neither.
int socktype_of_flags(u32 flags) {
  switch ((flags >> 8) & 3) {
    case 1: return SOCK_STREAM;
    case 2: return SOCK_DGRAM;
    default: return 0;
  }
}

// The system family stored in the address; AF_UNSPEC when too short to hold one.
int sa_family_of(const _qor_sockaddr_t_ *entry) {
  // Null is answered here too, so callers can switch on the result before testing the pointer. The
  // family takes two bytes on Linux, so a one-byte raw address has none.
  if (!entry || entry->addrlen < sizeof(sa_family_t)) return AF_UNSPEC;
  return static_cast<const sockaddr *>(entry->addr)->sa_family;
}

const sockaddr_in *as_in(const _qor_sockaddr_t_ *e) {
  return static_cast<const sockaddr_in *>(e->addr);
}
const sockaddr_in6 *as_in6(const _qor_sockaddr_t_ *e) {
  return static_cast<const sockaddr_in6 *>(e->addr);
}
const sockaddr_un *as_un(const _qor_sockaddr_t_ *e) {
  return static_cast<const sockaddr_un *>(e->addr);
}

void empty_out(char *buf, size_t size) {
  if (buf && size > 0) buf[0] = '\0';
}

// Failure of a printing routine: empty text, last error, none.
char *print_fail(char *buf, size_t size, int kind, int code) {
  empty_out(buf, size);
  qor_lasterr_set(kind, code);
  return nullptr;
}

// The family tested is the one inside the address, because raw copies carry 0 in entry->family.
// The port is stored last, once the text has succeeded, so a failed call leaves *port as it was.
char *print_inet(const _qor_sockaddr_t_ *entry, int family, char *buf, size_t size, int *port) {
  if (!entry || !buf) return print_fail(buf, size, QOR_KIND_OWN, QOR_E_INVALID_ARG);
  if (sa_family_of(entry) != family) return print_fail(buf, size, QOR_KIND_ERRNO, EAFNOSUPPORT);
  const void *bytes = family == AF_INET ? static_cast<const void *>(&as_in(entry)->sin_addr)
                                        : static_cast<const void *>(&as_in6(entry)->sin6_addr);
  // socklen_t has 32 bits on Linux, so a plain cast would turn a size of 0x100000000 into 0; the
  // cap keeps a huge buffer huge.
  const socklen_t room = size > 0xffffffffu ? 0xffffffffu : static_cast<socklen_t>(size);
  if (!inet_ntop(family, bytes, buf, room)) return print_fail(buf, size, QOR_KIND_ERRNO, errno);
  if (port) *port = ntohs(family == AF_INET ? as_in(entry)->sin_port : as_in6(entry)->sin6_port);
  return buf;
}

// memcmp promises just the sign of its result, so it is reduced to -1, 0 or 1 to give callers
// fixed values.
int byte_order(const void *a, const void *b, size_t n) {
  const int r = memcmp(a, b, n);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace

// The resolver's results are copied one by one in their original order, so the system's list can
// be freed here and the caller releases the copy with qor_sockaddr_destroy.
_qor_sockaddr_t_ *qor_sockaddr_resolve(const char *host, int port, u32 flags) {
  // The longest int, -2147483648, needs 11 characters and a terminator, so 16 bytes are enough.
  char service[16];
  StrPrintf(service, sizeof service, "%i", port);
  addrinfo hints{};
  // With neither family flag ai_family stays 0, which is AF_UNSPEC, and both families may come
  // back.
  if (flags & QOR_RESOLVE_IPV6) {
    hints.ai_family = AF_INET6;
  } else if (flags & QOR_RESOLVE_IPV4) {
    hints.ai_family = AF_INET;
  }
  if (flags & QOR_RESOLVE_PASSIVE) hints.ai_flags |= AI_PASSIVE;
  if (flags & QOR_RESOLVE_NUMERIC) hints.ai_flags |= AI_NUMERICHOST;
  if (flags & QOR_RESOLVE_STREAM) {
    hints.ai_socktype = SOCK_STREAM;
  } else if (flags & QOR_RESOLVE_DGRAM) {
    hints.ai_socktype = SOCK_DGRAM;
  }

  addrinfo *found = nullptr;
  const int rc = getaddrinfo(host, service, flags ? &hints : nullptr, &found);
  if (rc != 0) {
    qor_lasterr_set(QOR_KIND_GAI, rc);
    return nullptr;
  }
  if (!found) abort();

  _qor_sockaddr_t_ *head = nullptr;
  // tail points at the link to fill next: head at first, then the next field of the newest entry.
  // The first entry therefore needs no special case.
  _qor_sockaddr_t_ **tail = &head;
  for (const addrinfo *ai = found; ai; ai = ai->ai_next) {
    *tail = entry_new(ai->ai_addr, ai->ai_addrlen, ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (!*tail) {
      // entry_new has already set the last error. Leaving the loop instead of returning lets
      // freeaddrinfo run, and head must be cleared so that the freed entries are not returned.
      qor_sockaddr_destroy(head);
      head = nullptr;
      break;
    }
    tail = &(*tail)->next;
  }
  freeaddrinfo(found);
  return head;
}

_qor_sockaddr_t_ *qor_sockaddr_create(const void *raw, int port, u32 flags) {
  if (!raw) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return nullptr;
  }
  const int socktype = socktype_of_flags(flags);
  switch (flags & 3) {
    case QOR_AF_INET: {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      // The cast keeps the low 16 bits of the port, so 65616 is stored as 80.
      in.sin_port = htons(static_cast<u16>(port));
      memcpy(&in.sin_addr, raw, 4);
      return entry_new(&in, sizeof in, AF_INET, socktype, 0);
    }
    case QOR_AF_INET6: {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<u16>(port));
      memcpy(&in6.sin6_addr, raw, 16);
      return entry_new(&in6, sizeof in6, AF_INET6, socktype, 0);
    }
    case QOR_AF_UNIX: {
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      const char *path = static_cast<const char *>(raw);
      memcpy(un.sun_path, path, strnlen(path, kUnixPathRoom - 1));
      // The size of the whole structure is recorded, not the length in use, because
      // qor_sockaddr_unix_to_string accepts no other length.
      return entry_new(&un, sizeof un, AF_UNIX, socktype, 0);
    }
    default:
      qor_lasterr_set(QOR_KIND_ERRNO, EAFNOSUPPORT);
      return nullptr;
  }
}

_qor_sockaddr_t_ *qor_sockaddr_create_unix(const char *path) {
  if (!path) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return nullptr;
  }
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // The first byte is copied without a test, so reading goes on at path[1] even when path[0] is
  // NUL. The limit of 106 characters fills bytes 1 to 106 and leaves byte 107 zero.
  un.sun_path[0] = path[0];
  memcpy(un.sun_path + 1, path + 1, strnlen(path + 1, kUnixPathRoom - 2));
  return entry_new(&un, sizeof un, AF_UNIX, 0, 0);
}

_qor_sockaddr_t_ *qor_sockaddr_create_raw(const void *sockaddr, u32 len) {
  if (!sockaddr && len) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return nullptr;
  }
  // Family, type and protocol stay 0 whatever the bytes say, so readers have to take the family
  // from the address itself.
  return entry_new(sockaddr, len, 0, 0, 0);
}

_qor_sockaddr_t_ *qor_sockaddr_clone(const _qor_sockaddr_t_ *list) {
  if (!list) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return nullptr;
  }
  _qor_sockaddr_t_ *head = nullptr;
  _qor_sockaddr_t_ **tail = &head;
  for (const _qor_sockaddr_t_ *e = list; e; e = e->next) {
    *tail = entry_new(e->addr, e->addrlen, e->family, e->socktype, e->protocol);
    if (!*tail) {
      // The link that failed holds null, so the partial list is properly ended and can be
      // destroyed from its head.
      qor_sockaddr_destroy(head);
      return nullptr;
    }
    tail = &(*tail)->next;
  }
  return head;
}

void qor_sockaddr_destroy(_qor_sockaddr_t_ *list) {
  while (list) {
    // The link must be read before the entry that holds it is freed.
    _qor_sockaddr_t_ *next = list->next;
    free(list->addr);
    free(list);
    list = next;
  }
}

_qor_sockaddr_t_ *qor_sockaddr_next(const _qor_sockaddr_t_ *entry) {
  return entry ? entry->next : nullptr;
}

// The positive results equal QOR_AF_INET, QOR_AF_INET6 and QOR_AF_UNIX, not the system's own
// numbers.
int qor_sockaddr_get_family(const _qor_sockaddr_t_ *entry) {
  switch (sa_family_of(entry)) {
    case AF_INET: return 1;
    case AF_INET6: return 2;
    case AF_UNIX: return 3;
    default: return -1;
  }
}

const void *qor_sockaddr_in_addr(const _qor_sockaddr_t_ *entry, int *port) {
  if (sa_family_of(entry) != AF_INET) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return nullptr;
  }
  if (port) *port = ntohs(as_in(entry)->sin_port);
  return &as_in(entry)->sin_addr;
}

const void *qor_sockaddr_in6_addr(const _qor_sockaddr_t_ *entry, int *port) {
  if (sa_family_of(entry) != AF_INET6) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return nullptr;
  }
  if (port) *port = ntohs(as_in6(entry)->sin6_port);
  return &as_in6(entry)->sin6_addr;
}

const char *qor_sockaddr_unix_path(const _qor_sockaddr_t_ *entry) {
  if (sa_family_of(entry) != AF_UNIX) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return nullptr;
  }
  return as_un(entry)->sun_path;
}

char *qor_sockaddr_in_to_string(const _qor_sockaddr_t_ *entry, char *buf, size_t size, int *port) {
  return print_inet(entry, AF_INET, buf, size, port);
}

char *qor_sockaddr_in6_to_string(const _qor_sockaddr_t_ *entry, char *buf, size_t size, int *port) {
  return print_inet(entry, AF_INET6, buf, size, port);
}

char *qor_sockaddr_unix_to_string(const _qor_sockaddr_t_ *entry, char *buf, size_t size) {
  if (!entry || !buf) return print_fail(buf, size, QOR_KIND_OWN, QOR_E_INVALID_ARG);
  if (sa_family_of(entry) != AF_UNIX || entry->addrlen != sizeof(sockaddr_un)) {
    return print_fail(buf, size, QOR_KIND_ERRNO, EAFNOSUPPORT);
  }
  // The zero padding behind the address ends even a path that fills sun_path.
  return StrCopy(buf, size, as_un(entry)->sun_path);
}

// A local address has no port, so *port is left untouched for it.
char *qor_sockaddr_to_string(const _qor_sockaddr_t_ *entry, char *buf, size_t size, int *port) {
  switch (sa_family_of(entry)) {
    case AF_INET: return print_inet(entry, AF_INET, buf, size, port);
    case AF_INET6: return print_inet(entry, AF_INET6, buf, size, port);
    case AF_UNIX: return qor_sockaddr_unix_to_string(entry, buf, size);
    default:
      // A null entry reads as AF_UNSPEC and ends up here, so it has to be told apart from an
      // address of an unsupported family, which gets a different error.
      if (!entry || !buf) return print_fail(buf, size, QOR_KIND_OWN, QOR_E_INVALID_ARG);
      return print_fail(buf, size, QOR_KIND_ERRNO, EAFNOSUPPORT);
  }
}

// A null on either side gives -1, even when both are null, and so do two addresses of the same
// unsupported family.
int qor_sockaddr_compare(const _qor_sockaddr_t_ *a, const _qor_sockaddr_t_ *b) {
  if (!a || !b) return -1;
  const int fa = sa_family_of(a);
  const int fb = sa_family_of(b);
  if (fa != fb) return fa - fb;
  int order;
  switch (fa) {
    case AF_INET:
      // Addresses are stored in network byte order, so comparing bytes from the front also orders
      // them by numeric value.
      order = byte_order(&as_in(a)->sin_addr, &as_in(b)->sin_addr, 4);
      return order ? order : ntohs(as_in(a)->sin_port) - ntohs(as_in(b)->sin_port);
    case AF_INET6:
      order = byte_order(&as_in6(a)->sin6_addr, &as_in6(b)->sin6_addr, 16);
      return order ? order : ntohs(as_in6(a)->sin6_port) - ntohs(as_in6(b)->sin6_port);
    case AF_UNIX:
      // The whole array is compared instead of stopping at a NUL, so abstract names, which begin
      // with one, are told apart by the bytes that follow.
      return byte_order(as_un(a)->sun_path, as_un(b)->sun_path, kUnixPathRoom);
    default:
      return -1;
  }
}

// The port is left out, so one host hashes alike on every port, and addresses that compare equal
// hash equal. Local addresses all give 0.
u32 qor_sockaddr_hash(const _qor_sockaddr_t_ *entry) {
  switch (sa_family_of(entry)) {
    case AF_INET: return crc32_update(&as_in(entry)->sin_addr, 4, 0);
    case AF_INET6: return crc32_update(&as_in6(entry)->sin6_addr, 16, 0);
    default: return 0;
  }
}
