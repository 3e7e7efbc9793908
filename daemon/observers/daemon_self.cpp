// Requests of the scanner to itself.
#include "daemon/observers/daemon_self.h"

#include <atomic>
#include <cstring>

#include "daemon/core/daemon_con.h"

namespace {
// Records the type word and a running count of requests, then sends each on the daemon's own
// connection if there is one; anything under 8 bytes lacks a complete type word and is refused
// uncounted.
std::atomic<u32> last_type{0};
std::atomic<u32> sent{0};
}  // namespace

int daemon_self_send(const void *request, u32 length) {
  if (length < 8) return -1;
  u32 words[2];
  memcpy(words, request, sizeof words);
  last_type = words[1];
  ++sent;
  if (daemon_self) daemon_self->Send(request, length, nullptr, 0, -1);
  return 0;
}

u32 daemon_self_last_type() { return last_type.load(); }
u32 daemon_self_sent_count() { return sent.load(); }
