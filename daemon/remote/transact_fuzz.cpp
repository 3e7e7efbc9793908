// Arbitrary byte streams as the reply to one request: the requesting side
// must take only what fits the caller's buffer and never overrun it.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/remote/session_framing.h"
#include "daemon/remote/session_fuzz_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > SESSION_BODY_LIMIT) return 0;
  const u32 capacity = data[0] & 2 ? 4096 : 64;
  std::vector<u8> reply(capacity);
  session_fuzz::FuzzPeer peer(data + 1, size - 1);
  CipherSocket socket;
  socket.SetTimeout(-1);
  socket.Attach(peer.NearEnd());
  socket.protocolFlags = data[0] & 1 ? SESSION_TEXT_NARROW | SESSION_EXTENDED_HEADERS : 0;
  const char request[] = "a request long enough to be compressed, compressed, compressed";
  u32 got = 0;
  for (int i = 0; i < 2; i++) {
    socket.Transact(9, request, sizeof request, reply.data(), capacity, &got, false, data[0] & 4);
  }
  socket.Close();
  return 0;
}
