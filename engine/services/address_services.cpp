// Address-list services: resolving, building, walking, reading and printing
// the qor_ layer's address lists.
#include "engine/services/module_text.h"
#include "engine/services/network_services.h"
#include "engine/services/service_result.h"
#include "platform/dirfd/dirfd_ops.h"

namespace engine_service {
namespace {

constexpr size_t kHostBytes = 4097;
constexpr size_t kTextBytes = 4097;

// Turns a null address into the caller's failure code and leaves *out untouched then. On success
// the list passes to the caller, who releases it with AddressDestroy.
u32 hand_out(_qor_sockaddr_t_ *address, _qor_sockaddr_t_ **out, u32 failure) {
  if (!address) return failure;
  *out = address;
  return SVC_OK;
}

}  // namespace

u32 AddressResolve(const u16 *host, int port, u32 flags, _qor_sockaddr_t_ **out) {
  if (!host || !out) return SVC_INVALID_ARG;
  ModuleName<kHostBytes> text;
  if (!text.Convert(host)) return SVC_INVALID_ARG;
  // A socket file is reached by name only where no other user can change
  // what the name leads to.
  if ((flags & SVC_ADDRESS_LOCAL_PATH) && dirfd_path_root_only(text.get(), false) != 0)
    return SVC_FAILED;
  // SVC_ADDRESS_LOCAL_PATH makes the text a socket path; port and flags are not used on that
  // branch.
  _qor_sockaddr_t_ *address = (flags & SVC_ADDRESS_LOCAL_PATH)
                                  ? qor_sockaddr_create_unix(text.get())
                                  : qor_sockaddr_resolve(text.get(), port, flags);
  return hand_out(address, out, SVC_FAILED);
}

u32 AddressCreate(const void *raw, int port, u32 flags, _qor_sockaddr_t_ **out) {
  if (!raw || !out) return SVC_INVALID_ARG;
  return hand_out(qor_sockaddr_create(raw, port, flags), out, SVC_FAILED);
}

u32 AddressNext(_qor_sockaddr_t_ *address, _qor_sockaddr_t_ **next) {
  if (!address || !next) return SVC_INVALID_ARG;
  *next = qor_sockaddr_next(address);
  return SVC_OK;
}

u32 AddressDestroy(_qor_sockaddr_t_ *address) {
  if (!address) return SVC_INVALID_ARG;
  qor_sockaddr_destroy(address);
  return SVC_OK;
}

// A Unix address has no port, so *port is not written for it. The port pointer is not checked
// here, only passed on.
u32 AddressGetBytes(_qor_sockaddr_t_ *address, int *port, const void **bytes) {
  if (!address || !bytes) return SVC_INVALID_ARG;
  // Held locally until it is known to be non-null, so *bytes keeps its old value on failure.
  const void *found;
  switch (qor_sockaddr_get_family(address)) {
    case QOR_AF_INET:
      found = qor_sockaddr_in_addr(address, port);
      break;
    case QOR_AF_INET6:
      found = qor_sockaddr_in6_addr(address, port);
      break;
    case QOR_AF_UNIX:
      found = qor_sockaddr_unix_path(address);
      break;
    default:
      // An unknown family counts as a bad argument here, while AddressToString answers SVC_FAILED
      // for it.
      return SVC_INVALID_ARG;
  }
  if (!found) return SVC_FAILED;
  *bytes = found;
  return SVC_OK;
}

u32 AddressGetFamily(_qor_sockaddr_t_ *address, i32 *family) {
  if (!address || !family) return SVC_INVALID_ARG;
  *family = qor_sockaddr_get_family(address);
  // The family is stored before the test, so on failure the caller's variable holds -1.
  return *family == -1 ? SVC_FAILED : SVC_OK;
}

u32 AddressToString(_qor_sockaddr_t_ *address, u16 *buf, u64 units, int *port) {
  // Only the low 32 bits of units count, read as signed: 0 and 0x80000000 are refused, while
  // 0x100000001 passes as 1.
  if (!buf || !address || static_cast<i32>(static_cast<u32>(units)) < 1) return SVC_INVALID_ARG;
  char text[kTextBytes];
  // Used only as a success flag; the text itself is taken from the local buffer and then written
  // to the caller's 16-bit units.
  const char *printed;
  switch (qor_sockaddr_get_family(address)) {
    case QOR_AF_INET:
      printed = qor_sockaddr_in_to_string(address, text, sizeof text, port);
      break;
    case QOR_AF_INET6:
      printed = qor_sockaddr_in6_to_string(address, text, sizeof text, port);
      break;
    case QOR_AF_UNIX:
      printed = qor_sockaddr_unix_to_string(address, text, sizeof text);
      break;
    default:
      return SVC_FAILED;
  }
  if (!printed) return SVC_FAILED;
  module_text_put(text, buf, static_cast<u32>(units));
  return SVC_OK;
}

u32 AddressClone(_qor_sockaddr_t_ *address, _qor_sockaddr_t_ **copy) {
  if (!address || !copy) return SVC_INVALID_ARG;
  // A null copy is reported as lack of memory, unlike the SVC_FAILED of the other functions that
  // hand out a list.
  return hand_out(qor_sockaddr_clone(address), copy, SVC_NO_MEMORY);
}

// The result only says whether the arguments were usable. Two different addresses still give
// SVC_OK, with the outcome in *order.
u32 AddressCompare(_qor_sockaddr_t_ *a, _qor_sockaddr_t_ *b, i32 *order) {
  if (!a || !b || !order) return SVC_INVALID_ARG;
  *order = qor_sockaddr_compare(a, b);
  return SVC_OK;
}

}  // namespace engine_service
