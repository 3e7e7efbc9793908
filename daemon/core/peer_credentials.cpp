// Reading a Unix-domain peer's user and groups from its socket.
#include "daemon/core/peer_credentials.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "daemon/core/scanner_socket.h"

namespace {

// The kernel's own bound on supplementary groups.
constexpr size_t kGroupsMax = 65536;

}  // namespace

PeerCredentials peer_credentials_read(int socket) {
  PeerCredentials peer;
  if (sock_peer_cred(socket, &peer.uid, &peer.gid, nullptr) != 0) return peer;
  std::vector<gid_t> groups(32);
  for (;;) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      break;
    }
    // ERANGE gives the length needed.
    const size_t needed = length / sizeof(gid_t);
    if (errno != ERANGE || needed <= groups.size() || needed > kGroupsMax) return peer;
    groups.resize(needed);
  }
  peer.groups = std::move(groups);
  peer.known = true;
  return peer;
}
