// The machine's network interfaces with their addresses.
#pragma once

#include "platform/types.h"

enum : u32 {
  QOR_NETIF_LINK = 1,  // Ethernet hardware address
  QOR_NETIF_IPV4 = 2,
  QOR_NETIF_IPV6 = 4,
};

// One entry: one address of one interface. Addresses in network order.
struct qor_netif {
  char name[16];  // cut to 15 characters
  u32 kind;
  union {
    u8 mac[6];
    struct {
      u8 addr[4];
      u8 mask[4];
    } ipv4;
    struct {
      u8 addr[16];
      u8 mask[16];
    } ipv6;
  };
  qor_netif *next;
};

// The entries in the system's order: every IPv4 and IPv6 address, and each
// distinct Ethernet address of an interface once. NULL when there is none,
// or when the system list cannot be had (the thread's last error set).
qor_netif *qor_netif_list();
void qor_netif_list_free(qor_netif *first);
