// Interface list from getifaddrs: addresses and netmasks of IPv4 and IPv6,
// and Ethernet hardware addresses without repeats.
#include "platform/proc/qor_netif.h"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "platform/proc_utils.h"

namespace {

constexpr int kEthernetAddressLength = 6;

bool has_link_entry(const qor_netif *first, const char *name, const u8 *mac) {
  for (const qor_netif *e = first; e; e = e->next)
    if (e->kind == QOR_NETIF_LINK && strcmp(e->name, name) == 0 &&
        memcmp(e->mac, mac, kEthernetAddressLength) == 0)
      return true;
  return false;
}

// A zeroed entry for the interface, appended at *tail.
qor_netif *append_entry(qor_netif ***tail, const char *name, u32 kind) {
  auto *entry = static_cast<qor_netif *>(calloc(1, sizeof(qor_netif)));
  if (!entry) exit_out_of_memory();
  strncpy(entry->name, name, sizeof entry->name - 1);
  entry->kind = kind;
  **tail = entry;
  *tail = &entry->next;
  return entry;
}

}  // namespace

qor_netif *qor_netif_list() {
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, errno);
    return nullptr;
  }
  qor_netif *first = nullptr;
  qor_netif **tail = &first;
  for (const ifaddrs *ifa = all; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    const char *name = ifa->ifa_name ? ifa->ifa_name : "";
    switch (ifa->ifa_addr->sa_family) {
      case AF_INET: {
        qor_netif *e = append_entry(&tail, name, QOR_NETIF_IPV4);
        memcpy(e->ipv4.addr, &reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr, 4);
        if (ifa->ifa_netmask)
          memcpy(e->ipv4.mask, &reinterpret_cast<const sockaddr_in *>(ifa->ifa_netmask)->sin_addr,
                 4);
        break;
      }
      case AF_INET6: {
        qor_netif *e = append_entry(&tail, name, QOR_NETIF_IPV6);
        memcpy(e->ipv6.addr, &reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr,
               16);
        if (ifa->ifa_netmask)
          memcpy(e->ipv6.mask,
                 &reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_netmask)->sin6_addr, 16);
        break;
      }
      case AF_PACKET: {
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(ifa->ifa_addr);
        if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != kEthernetAddressLength) break;
        char cut[16] = {};
        strncpy(cut, name, sizeof cut - 1);
        if (has_link_entry(first, cut, ll->sll_addr)) break;
        qor_netif *e = append_entry(&tail, name, QOR_NETIF_LINK);
        memcpy(e->mac, ll->sll_addr, kEthernetAddressLength);
        break;
      }
      default:
        break;
    }
  }
  freeifaddrs(all);
  return first;
}

void qor_netif_list_free(qor_netif *first) {
  while (first) {
    qor_netif *next = first->next;
    free(first);
    first = next;
  }
}
