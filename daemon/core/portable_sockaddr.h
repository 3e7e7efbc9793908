// Socket addresses in the portable form handed to scanner-engine modules:
// packed, independent of the host's structure layouts.
#pragma once

#include <netinet/in.h>

#include "platform/types.h"

// Data length and family are little-endian; the port and the address data
// are copied as the native address stores them (network order).
struct __attribute__((packed)) portable_sockaddr {
  u8 data_length[2];  // 14 (IPv4) or 26 (IPv6)
  u8 family[2];       // 2 (IPv4) or 23 (IPv6)
  u8 port[2];
  // IPv4: the address and 8 zero bytes. IPv6: flow information, address,
  // scope id.
  u8 data[24];
};
static_assert(sizeof(portable_sockaddr) == 30, "a slot holds either form");

enum : u32 {
  PORTABLE_SOCKADDR_IN_SIZE = 18,
  PORTABLE_SOCKADDR_IN6_SIZE = 30,
  PORTABLE_AF_INET = 2,
  PORTABLE_AF_INET6 = 23,
};

// Fills the first 18 bytes of out.
void sockaddr_in_to_portable(const sockaddr_in *in, portable_sockaddr *out);
// Fills all 30 bytes of out.
void sockaddr_in6_to_portable(const sockaddr_in6 *in, portable_sockaddr *out);
