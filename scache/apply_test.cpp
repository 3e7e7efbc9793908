/*
 * Applies settings records to a live server and checks what survives each change. Tests send UDP
 * datagrams from a client socket, let the run loop take them, and then read the server's store and
 * error counts. The server and the current record are globals shared by the tests, so the fixture
 * removes both after each one. Settings that end the process are tried in death tests, which run
 * in a child process.
 */
#include "scache/apply.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"
#include "scache/hmac_sha1.h"
#include "scache/holder.h"
#include "scache/settings_testing.h"
#include "scache/test_support.h"

namespace {

using ScanCache::testing_support::CaptureLog;
using namespace scache_testing;

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = run_loop_get(1);
    client_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  void TearDown() override {
    scache_server_stop_and_delete();
    scache_settings_free(scache_cfg);
    // The next scache_settings_apply frees whatever scache_cfg points to, so a pointer left here
    // would be freed twice.
    scache_cfg = nullptr;
    loop_testing::run_one_pass(loop_);
    close(client_);
  }

  void SendTo(int port, const Bytes &datagram) {
    // A failed ASSERT returns only from this helper; the calling test records the failure and goes
    // on.
    ASSERT_TRUE(scache_testing::SendTo(client_, port, datagram));
  }
  // Lets the loop take whatever arrived.
  void Drain() {
    for (int i = 0; i < 3; ++i) loop_testing::run_one_pass(loop_);
  }
  // Adds the inserts that reached the store to the datagrams refused for their signature, so a
  // datagram is counted under either outcome.
  u32 Handled() { return scache_server->store().insert_total() + scache_server->hmac_error(); }

  CaptureLog log_{ScanCache::kLogDebug};
  ERunLoop *loop_ = nullptr;
  int client_ = -1;
};

TEST_F(ApplyTest, KeyChangeKeepsSocketAndStoreAndRejectsTheOldKey) {
  const int port = FreePort();
  scache_settings_apply(Record(port, 10, "one"));
  ASSERT_NE(scache_server, nullptr);
  SendTo(port, Insert(1, "one"));
  Drain();
  EXPECT_EQ(scache_server->store().data_count(), 1u);

  // With port and entries unchanged, only the key is installed again, so the server object and its
  // descriptor must be the same ones as before.
  const ScanCache::Server *server = scache_server;
  const int fd = server->Socket();
  scache_settings_apply(Record(port, 10, "two"));
  EXPECT_EQ(scache_server, server);
  EXPECT_EQ(scache_server->Socket(), fd);
  SendTo(port, Insert(2, "one"));
  SendTo(port, Insert(3, "two"));
  Drain();
  // Insert 2 still carries the old key and is refused; insert 3 is accepted and joins item 1,
  // which gives two items.
  EXPECT_EQ(scache_server->hmac_error(), 1u);
  EXPECT_EQ(scache_server->store().data_count(), 2u);
}

// The capacity goes from 10 to 20 on the same port, so the descriptor must not change, and the
// resized store must still accept an insert.
TEST_F(ApplyTest, EntriesChangeResizesWithoutRebinding) {
  const int port = FreePort();
  scache_settings_apply(Record(port, 10, "k"));
  const int fd = scache_server->Socket();
  scache_settings_apply(Record(port, 20, "k"));
  EXPECT_EQ(scache_server->Socket(), fd);
  EXPECT_EQ(scache_server->store().capacity(), 20u);
  SendTo(port, Insert(1, "k"));
  Drain();
  EXPECT_EQ(scache_server->store().data_count(), 1u);
}

TEST_F(ApplyTest, PortChangeMovesTheServerKeepsItemsAndSilencesTheOldPort) {
  const int old_port = FreePort();
  scache_settings_apply(Record(old_port, 10, "k"));
  SendTo(old_port, Insert(1, "k"));
  Drain();
  ASSERT_EQ(scache_server->store().data_count(), 1u);

  // The same port number could come back, and then the server would not move at all.
  int new_port = FreePort();
  while (new_port == old_port) new_port = FreePort();
  // Port and capacity together: both apply.
  scache_settings_apply(Record(new_port, 30, "k"));
  EXPECT_EQ(scache_server->store().capacity(), 30u);
  EXPECT_EQ(scache_server->store().data_count(), 1u);
  // The insert made before the move is already counted, so the check needs a baseline. Two
  // datagrams follow, and only the one sent to the new port may raise it.
  const u32 before = Handled();
  SendTo(old_port, Insert(2, "k"));
  SendTo(new_port, Insert(3, "k"));
  Drain();
  EXPECT_EQ(Handled(), before + 1);
  // Item 1 from before the move and item 3 from after it.
  EXPECT_EQ(scache_server->store().data_count(), 2u);
}

TEST_F(ApplyTest, CountersReportTheServerOrItsAbsence) {
  scache_counters counters{};
  EXPECT_FALSE(scache_server_counters(&counters));
  const int port = FreePort();
  scache_settings_apply(Record(port, 10, "k"));
  SendTo(port, Insert(1, "k"));
  SendTo(port, Insert(2, "bad"));
  SendTo(port, Bytes{1, 2, 3});
  Drain();
  ASSERT_TRUE(scache_server_counters(&counters));
  EXPECT_EQ(counters.fresh, 1u);
  EXPECT_EQ(counters.search_total, 0u);
  // One error is the insert signed with another key, the other is the three-byte datagram.
  EXPECT_EQ(counters.errors, 2u);
}

// Tests both edges of the port range and the first value beyond each, then entry counts of 0 and
// below, and finally a null record.
TEST(ScacheSettingsUsable, NeedsAPortAndAtLeastOneEntry) {
  struct Case {
    int port, entries;
    bool usable;
  } cases[] = {{1, 1, true}, {65535, 5, true}, {0, 1, false}, {65536, 1, false},
               {-1, 1, false}, {80, 0, false}, {80, -3, false}};
  for (const Case &c : cases) {
    scache_settings *s = Record(c.port, c.entries, "k");
    EXPECT_EQ(scache_settings_usable(s), c.usable) << c.port << " " << c.entries;
    scache_settings_free(s);
  }
  EXPECT_FALSE(scache_settings_usable(nullptr));
}

TEST(ScacheApplyDeath, LoglevelAboveFourAndPortInUseEndTheProcess) {
  // This style runs the test again from its start in each child, so the child binds a busy port of
  // its own before it reaches its statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        run_loop_get(1);
        scache_settings_apply(Record(FreePort(), 10, "k", 5));
      },
      ::testing::ExitedWithCode(65), "");
  // The level is compared as unsigned, so -1 becomes a huge value and fails the same upper limit
  // as 5.
  EXPECT_EXIT(
      {
        run_loop_get(1);
        scache_settings_apply(Record(FreePort(), 10, "k", -1));
      },
      ::testing::ExitedWithCode(65), "");

  // Binding with port 0 lets the system choose a free port, and getsockname reads it back. The
  // socket stays open until both bind failures have been provoked.
  int busy = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  getsockname(busy, reinterpret_cast<sockaddr *>(&addr), &length);
  const int port = ntohs(addr.sin_port);
  EXPECT_EXIT(
      {
        run_loop_get(1);
        scache_settings_apply(Record(port, 10, "k"));
      },
      ::testing::ExitedWithCode(69), "");
  // The first apply succeeds, so here the busy port is met while moving a running server; the case
  // before it meets the port while creating one.
  EXPECT_EXIT(
      {
        run_loop_get(1);
        scache_settings_apply(Record(FreePort(), 10, "k"));
        scache_settings_apply(Record(port, 10, "k"));
      },
      ::testing::ExitedWithCode(69), "");
  close(busy);
}

}  // namespace
