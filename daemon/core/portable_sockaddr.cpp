// Native IPv4 and IPv6 addresses to the portable form.
#include "daemon/core/portable_sockaddr.h"

#include <cstring>

namespace {

// Splitting by shifts puts the low byte first on any host. The port is copied unswapped, since the
// native field is already in network order.
void put_header(portable_sockaddr *out, u16 length, u16 family, const void *port) {
  out->data_length[0] = static_cast<u8>(length);
  out->data_length[1] = static_cast<u8>(length >> 8);
  out->family[0] = static_cast<u8>(family);
  out->family[1] = static_cast<u8>(family >> 8);
  memcpy(out->port, port, sizeof out->port);
}

}  // namespace

// 14 counts the port (2), address (4) and zeros (8); with the 4 header bytes that makes 18.
void sockaddr_in_to_portable(const sockaddr_in *in, portable_sockaddr *out) {
  put_header(out, 14, PORTABLE_AF_INET, &in->sin_port);
  memcpy(out->data, &in->sin_addr, 4);
  memset(out->data + 4, 0, 8);
}

// 26 is 2 + 4 + 16 + 4, so 30 with the header.
void sockaddr_in6_to_portable(const sockaddr_in6 *in, portable_sockaddr *out) {
  put_header(out, 26, PORTABLE_AF_INET6, &in->sin6_port);
  memcpy(out->data, &in->sin6_flowinfo, 4);
  memcpy(out->data + 4, &in->sin6_addr, 16);
  memcpy(out->data + 20, &in->sin6_scope_id, 4);
}
