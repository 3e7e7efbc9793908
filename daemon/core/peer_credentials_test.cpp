// The credentials a connected peer had when it connected, as its socket
// reports them.
#include "daemon/core/peer_credentials.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

TEST(PeerCredentials, AreTheConnectingProcesssUserAndGroups) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Both ends of a socketpair carry the credentials of the process that made it, so pair[0]
  // reports this very process.
  const PeerCredentials peer = peer_credentials_read(pair[0]);
  EXPECT_TRUE(peer.known);
  EXPECT_EQ(peer.uid, getuid());
  EXPECT_EQ(peer.gid, getgid());
  std::vector<gid_t> own(static_cast<size_t>(getgroups(0, nullptr)));
  ASSERT_EQ(getgroups(static_cast<int>(own.size()), own.data()), static_cast<int>(own.size()));
  std::vector<gid_t> got = peer.groups;
  // The order of the groups is no part of the contract, so both lists are sorted before they are
  // compared.
  std::sort(own.begin(), own.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, own);
  close(pair[0]);
  close(pair[1]);
  // getsockopt fails on the closed descriptor, which leaves known at its default, false.
  EXPECT_FALSE(peer_credentials_read(pair[0]).known) << "a closed descriptor has no peer";
}

}  // namespace
