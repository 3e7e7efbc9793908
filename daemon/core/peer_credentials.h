// Who a connected peer is, as the kernel recorded it when the peer
// connected: its user, its primary group and its supplementary groups. A
// path a peer without privileges names is opened with exactly these.
#pragma once

#include <sys/types.h>

#include <vector>

struct PeerCredentials {
  bool known = false;  // false: none could be read; nothing is opened for the peer
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;
};

// The credentials of the peer of a connected Unix-domain socket
// (SO_PEERCRED and SO_PEERGROUPS); known stays false when either cannot be
// read.
PeerCredentials peer_credentials_read(int socket);
