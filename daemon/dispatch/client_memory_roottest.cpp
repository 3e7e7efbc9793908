// What a client without privileges (uid 65534) may make the read path keep:
// frames no longer than its requests need, a started frame only for its
// time, and its read buffer counted against its user's budget; root's
// frames as before.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/core/client_memory.h"
#include "daemon/dispatch/scanner_testing.h"

namespace {

using namespace scanner_testing;

constexpr uid_t kOtherUser = 65534;
constexpr u32 kBadRequest = 0x1510007B;

// A ping of exactly length bytes.
std::string ping(u32 handle, u32 length) {
  return frame({0, 1, handle, kCliId, 0, 0}, std::string(length - 24, 'x'));
}

// Whether fd has something to read (or its end) within ms.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

class ClientDoor : public testing::Test {
 protected:
  // The settings first (they reset the engine once), then the privileges,
  // then the scanner's threads that read them.
  struct SettingsFirst {
    SettingsFirst() { settings_snapshot_once(); }
  } settings_;
  RootOnlyPrivileges privileges_;
  Scanner scanner_{1, 0, 0};

  int Client(uid_t uid) {
    const int fd = identified_client(scanner_, uid, kCliId);
    if (fd >= 0 && uid != 0) owned_.push_back(fd);
    return fd;
  }
  ~ClientDoor() override {
    for (int fd : owned_) close(fd);
  }

 private:
  std::vector<int> owned_;
};

TEST_F(ClientDoor, FramesOfAPeerWithoutPrivilegesAreAsLongAsItsRequestsNeed) {
  const u32 bound = static_cast<u32>(resource_bound(Resource::kFrameLength));
  struct Case {
    const char *what;
    uid_t uid;
    u32 length;
    bool served;
  };
  const Case cases[] = {
      {"the bound from a peer without privileges", kOtherUser, bound, true},
      {"one byte more", kOtherUser, bound + 1, false},
      {"a whole frame's length from root", 0, 4u << 20, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = Client(c.uid);
    ASSERT_GE(fd, 0);
    // The announced length decides: a refused frame is cut off at once.
    const std::string bytes = ping(7, c.length);
    if (c.served) {
      ASSERT_TRUE(write_all(fd, bytes));
      EXPECT_EQ(read_reply(fd).words, (std::vector<u32>{24, 1, 7, 0, 0, 0}));
    } else {
      ASSERT_TRUE(write_all(fd, bytes.substr(0, 24)));
      EXPECT_TRUE(peer_closed(fd));
      EXPECT_EQ(count_events(kBadRequest, "BIG " + std::to_string(c.length)), 1);
    }
  }
}

TEST_F(ClientDoor, AStartedFrameEndsItsConnectionOnlyWhenItTakesTooLong) {
  const int nobody = Client(kOtherUser);
  const int root = Client(0);
  ASSERT_GE(nobody, 0);
  const std::string whole = ping(8, 1024);
  // Finished in time, in pieces: served.
  ASSERT_TRUE(write_all(nobody, whole.substr(0, 100)));
  ASSERT_TRUE(write_all(nobody, whole.substr(100)));
  EXPECT_EQ(read_reply(nobody).words[2], 8u);
  // Never finished: the peer's connection ends, with its event; root's
  // half frame is root's to finish.
  ASSERT_TRUE(write_all(nobody, whole.substr(0, 100)));
  ASSERT_TRUE(write_all(root, whole.substr(0, 100)));
  EXPECT_TRUE(peer_closed(nobody));
  EXPECT_TRUE(wait_until([] { return count_events(kBadRequest, "FRAME_TIME") == 1; }));
  EXPECT_FALSE(readable_within(root, 0));
  ASSERT_TRUE(write_all(root, whole.substr(100)));
  EXPECT_EQ(read_reply(root).words[2], 8u);
}

TEST_F(ClientDoor, WhatAPeersInputHoldsCountsAgainstItsUser) {
  const int fd = Client(kOtherUser);
  ASSERT_GE(fd, 0);
  const u32 length = static_cast<u32>(resource_bound(Resource::kFrameLength));
  ASSERT_TRUE(write_all(fd, ping(9, length).substr(0, length - 1)));
  EXPECT_TRUE(wait_until([&] { return client_memory().UserBytes(kOtherUser) >= length - 1; }));
  // Root's input is its own.
  const int root = Client(0);
  ASSERT_TRUE(write_all(root, ping(9, length).substr(0, length - 1)));
  ASSERT_TRUE(write_all(fd, "x"));
  EXPECT_EQ(read_reply(fd).words[2], 9u);
  // Once whole and taken, the frame's storage goes back.
  EXPECT_TRUE(wait_until([&] { return client_memory().UserBytes(kOtherUser) < 64u << 10; }));
  EXPECT_TRUE(wait_until([&] { return client_memory().AllBytes() < 64u << 10; }));
  ASSERT_TRUE(write_all(root, "x"));
  EXPECT_EQ(read_reply(root).words[2], 9u);
}

}  // namespace
