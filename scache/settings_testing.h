// Helpers of the scan-cache program tests: settings records, free ports and
// signed insert datagrams.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "scache/hmac_sha1.h"
#include "scache/settings.h"
#include "scache/test_support.h"

namespace scache_testing {

using Bytes = std::vector<u8>;

// The key bytes of a key text of ASCII letters.
inline Bytes Utf16(const char *text) {
  Bytes out;
  for (; *text; ++text) out.insert(out.end(), {static_cast<u8>(*text), 0});
  return out;
}

inline Bytes Insert(u32 n, const char *key_text) {
  const auto key = ScanCache::testing_support::MakeKey(n);
  Bytes body = {0, 1};
  body.insert(body.end(), key.bytes, key.bytes + ScanCache::kKeySize);
  body.insert(body.end(), {0, 0, 0, 7, 0, 0, 0});
  const Bytes key_bytes = Utf16(key_text);
  u8 mac[20];
  hmac_sha1(key_bytes.data(), key_bytes.size(), body.data(), body.size(), mac, sizeof mac);
  body.insert(body.end(), mac, mac + sizeof mac);
  return body;
}

// A port that was free a moment ago.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

inline scache_settings *Record(int port, int entries, const char *key, int loglevel = 2) {
  auto *s = static_cast<scache_settings *>(calloc(1, sizeof(scache_settings)));
  s->cache_entries = entries;
  s->port = port;
  s->hmac_key = strdup(key);
  s->loglevel = loglevel;
  return s;
}

// Sends a datagram to the port on 127.0.0.1; false when it did not go out whole.
inline bool SendTo(int client, int port, const Bytes &datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u16>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sendto(client, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
                sizeof to) == static_cast<ssize_t>(datagram.size());
}

}  // namespace scache_testing
