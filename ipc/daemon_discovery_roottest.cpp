// Discovery and connection against blocks owned by root (and by others), and
// against the fake daemon. Each test runs in a private IPC namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <string>

#include "ipc/daemon_discovery.h"
#include "ipc/daemon_testing.h"
#include "ipc/ipc_testing.h"
#include "ipc/loop_socket.h"
#include "platform/lasterr.h"

using daemon_testing::abstract;
using daemon_testing::FakeDaemon;
using daemon_testing::remove_block;
using daemon_testing::unique_name;
using daemon_testing::write_block;
using ipc_testing::EventCapture;

namespace {

// Exercises discovery and connection with real System V segments and abstract sockets. The
// environment registered here points the key at a temporary file before the tests run; tests then
// publish a block, force a fresh read by passing a creator pointer, and check the address, the
// last error or the captured events. The process's copy outlives each test, so the fixture can
// reset the segment, version and time-out but not the state before the first copy.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new daemon_testing::DaemonPath);

class Discovery : public testing::Test {
 protected:
  void SetUp() override {
    // write_block creates with IPC_EXCL, so a segment left under the key would make it fail.
    remove_block();
    agent_timeout = 0;
  }
  void TearDown() override {
    remove_block();
    uu_check_version = DAEMON_PROTOCOL_VERSION;
    agent_timeout = 0;
  }
};

// Runs fn in a child process under uid 65534 -> the child's exit status.
template <class Fn>
int as_nobody(Fn fn) {
  // Setting all three ids cannot be undone by the process, so it happens in a child and the tests
  // stay root.
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the right to change groups is gone.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 128, so it cannot pass for a success of 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(Discovery, RootBlockIsCopiedWithItsCreator) {
  ASSERT_EQ(write_block(512, "/run/trov.sock", DAEMON_PROTOCOL_VERSION), 0);
  pid_t creator = 0;
  const char *copy = daemon_address_from_shm(&creator);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "/run/trov.sock");
  EXPECT_EQ(creator, getpid());
  EXPECT_EQ(daemon_block_creator(), getpid());
  // Without asking for the creator the copy is used as it is.
  remove_block();
  // The segment is gone by now, so the same pointer can only come from the copy taken above.
  EXPECT_EQ(daemon_address_from_shm(nullptr), copy);
}

TEST_F(Discovery, BlocksThatAreNotTheDaemonsGiveNoAddress) {
  struct Case {
    const char *name;
    size_t size;
    u64 version;
    bool other_user;
  } cases[] = {
      {"511 bytes", 511, DAEMON_PROTOCOL_VERSION, false},
      {"513 bytes", 513, DAEMON_PROTOCOL_VERSION, false},
      {"another creator", 512, DAEMON_PROTOCOL_VERSION, true},
      {"another version", 512, 0x10206, false},
  };
  // 511 and 513 sit one byte either side of the required 512, and 0x10206 is one above the
  // expected 0x10205. Each case breaks a single condition, so a null result points to that check.
  for (const Case &c : cases) {
    remove_block();
    if (c.other_user) {
      ASSERT_EQ(as_nobody([&] { return write_block(c.size, "/x", c.version) == 0 ? 0 : 1; }), 0);
    } else {
      ASSERT_EQ(write_block(c.size, "/x", c.version), 0) << c.name;
    }
    // Passing a creator pointer forces the segment to be read; with NULL a copy from an earlier
    // test would come back instead. It is written only on success, so it stays 0 here.
    pid_t creator = 0;
    EXPECT_EQ(daemon_address_from_shm(&creator), nullptr) << c.name;
    EXPECT_EQ(creator, 0) << c.name;
  }
}

TEST_F(Discovery, VersionCheckZeroAcceptsAnyVersion) {
  uu_check_version = 0;
  ASSERT_EQ(write_block(512, "/y", 0x77), 0);
  pid_t creator = 0;
  ASSERT_NE(daemon_address_from_shm(&creator), nullptr);
}

TEST_F(Discovery, AbsentDaemonIsReportedWithoutAnAddress) {
  // Once a copy exists, a lookup without a creator pointer returns it even with the segment
  // removed, so the path without an address can no longer be reached.
  if (daemon_block_creator() != 0) GTEST_SKIP() << "this process already holds a copy";
  EventCapture events;
  EXPECT_EQ(daemon_connect(2, 1), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, ECONNREFUSED));
  EXPECT_EQ(events.ids(), std::vector<u32>{0x15100031});
  EXPECT_EQ(daemon_connect_sync(1, 1), nullptr);
}

TEST_F(Discovery, RefusedConnectIsReportedUnlessTimeOutsAreSet) {
  const std::string name = unique_name("trov-nobody-listens");
  ASSERT_EQ(write_block(512, abstract(name), DAEMON_PROTOCOL_VERSION), 0);
  pid_t creator;
  // Replaces any copy from an earlier test, because the connects below look the address up without
  // a creator pointer and would use the old one.
  ASSERT_NE(daemon_address_from_shm(&creator), nullptr);
  struct Case {
    int timeout;
    std::vector<u32> events;
  } cases[] = {{0, {0x1510002D}}, {5, {}}};
  for (const Case &c : cases) {
    agent_timeout = c.timeout;
    EventCapture events;
    const char *address = nullptr;
    // daemon_connect_try writes no events itself, so the one event expected with time-out 0 comes
    // from the daemon_connect call below. With time-out 5 a refused connection is left out of the
    // log.
    EXPECT_EQ(daemon_connect_try(1, &address), -1);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(std::string(address + 1), name);
    EXPECT_EQ(qor_lasterr_code(), QOR_E_CONN_REFUSED);
    EXPECT_EQ(daemon_connect(1, 1), -1);
    EXPECT_EQ(events.ids(), c.events) << c.timeout;
    if (!c.events.empty()) {
      ASSERT_EQ(events.texts().size(), 1u);
      EXPECT_NE(events.texts()[0].find(name), std::string::npos) << events.texts()[0];
    }
  }
}

// A listener on an abstract name in a child that runs as uid 65534; with
// publish the child also creates the block (as root, before dropping).
struct NobodyListener {
  pid_t pid = -1;
  int ready[2];
  NobodyListener(const std::string &name, bool publish) {
    if (pipe(ready) != 0) abort();
    pid = fork();
    if (pid == 0) {
      // Published while still root, so the segment's creating user is 0 and passes the discovery
      // check, while its creator process is this child, which later listens as uid 65534.
      if (publish && write_block(512, abstract(name), DAEMON_PROTOCOL_VERSION) != 0) _exit(2);
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
      const int s = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // Copying from byte 1 leaves the leading zero that marks an abstract name. Such names are
      // compared by length, so binding with the full structure size makes the trailing zeros part
      // of the name.
      memcpy(a.sun_path + 1, name.data(), name.size());
      if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0) _exit(4);
      // Sent only after listen has succeeded; the constructor blocks on this byte, so a test
      // cannot connect too early.
      if (write(ready[1], "r", 1) != 1) _exit(5);
      pause();
      _exit(0);
    }
    char c;
    if (read(ready[0], &c, 1) != 1) abort();
  }
  ~NobodyListener() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
  }
};

TEST_F(Discovery, PeerMustBeRootOrTheBlocksCreator) {
  {
    // Someone else took the name the root block publishes.
    const std::string name = unique_name("trov-squatted");
    ASSERT_EQ(write_block(512, abstract(name), DAEMON_PROTOCOL_VERSION), 0);
    // The block's creator is the test process but the listener is a child with uid 65534, so
    // neither half of the peer check holds. The connect itself succeeds, and the result is EACCES
    // instead of a refusal.
    NobodyListener squatter(name, false);
    pid_t creator;
    ASSERT_NE(daemon_address_from_shm(&creator), nullptr);
    EventCapture events;
    EXPECT_EQ(daemon_connect(1, 1), -1);
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EACCES));
    EXPECT_EQ(events.ids(), std::vector<u32>{0x1510002D});
  }
  remove_block();
  {
    // The block's creator itself, whatever user it runs as.
    NobodyListener creator_listens(unique_name("trov-creator"), true);
    pid_t creator = 0;
    ASSERT_NE(daemon_address_from_shm(&creator), nullptr);
    // The listener is not root, so the connect below can succeed only because its process id
    // matches the block's creator.
    ASSERT_EQ(creator, creator_listens.pid);
    const int fd = daemon_connect(1, 1);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
  }
}

TEST_F(Discovery, FakeDaemonAnswersTheConnectionCheck) {
  FakeDaemon fake("trov-fake-check");
  ASSERT_TRUE(fake.Ready());
  SLoopSocket *conn = daemon_connect_sync(6, 1);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(ipc_send_id1_check(conn, IPC_COMPONENT_SCACHE, "scache"), 0);
  conn->Unref();
  EXPECT_EQ(fake.Log(), std::vector<std::string>{"1 cookie=0 component=0x2000118 name=scache"});
}

TEST_F(Discovery, NoTriesMeansOneTry) {
  FakeDaemon fake("trov-fake-once");
  ASSERT_TRUE(fake.Ready());
  // Both 0 and -3 are raised to one try, which is enough because the fake is already listening.
  for (int tries : {0, -3}) {
    const int fd = daemon_connect_try(tries, nullptr);
    EXPECT_GE(fd, 0) << tries;
    if (fd >= 0) close(fd);
  }
  // A time-out above 0 takes the non-blocking connect path; reading the option back shows that the
  // 3 seconds reached the descriptor.
  agent_timeout = 3;
  const int fd = daemon_connect_try(1, nullptr);
  ASSERT_GE(fd, 0);
  timeval limit{};
  socklen_t len = sizeof limit;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &len), 0);
  EXPECT_EQ(limit.tv_sec, 3);
  close(fd);
}

}  // namespace
