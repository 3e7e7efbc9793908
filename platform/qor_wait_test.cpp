/*
 * Exercises descriptor sets and timed socket calls on real descriptors: socket pairs, a closed
 * pipe and a loopback listener. Several tests first store an unrelated last error, so that the
 * expected one can only come from the call under test. A wait rewrites its set to what was ready,
 * which is why sets are filled again between waits. Long timeouts are paired with descriptors that
 * are already ready or failed, so those waits return at once.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "platform/lasterr.h"
#include "platform/qor_socket.h"
#include "platform/qor_time.h"

namespace {

// Two connected stream sockets: what is written to one end is read from the other. An end closed
// early becomes -1, so the destructor does not close a number that may since have been reused.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  void close_end(int i) {
    close(fd[i]);
    fd[i] = -1;
  }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
};

struct SetDeleter {
  void operator()(qor_select_set *s) const { qor_select_destroy(s); }
};
using Set = std::unique_ptr<qor_select_set, SetDeleter>;

// Kind and code packed together, so one comparison checks both.
const u64 kTimedOut = qor_lasterr_pack(QOR_KIND_OWN, QOR_E_TIMEOUT);

// A descriptor number beyond what a select bitmap holds.
constexpr int kHighFd = FD_SETSIZE + 476;

// Makes room for kHighFd by raising the soft limit for the rest of the process. Descriptor numbers
// must lie below the limit, hence the + 1: with FD_SETSIZE at 1024, kHighFd is 1500 and the limit
// becomes 1501. False when the hard limit is too low, and the caller then skips its test.
bool allow_high_fd() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur > static_cast<rlim_t>(kHighFd)) return true;
  if (lim.rlim_max <= static_cast<rlim_t>(kHighFd)) return false;
  lim.rlim_cur = kHighFd + 1;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

TEST(Wait, TimedOperationsWithZeroTimeoutFailAtOnce) {
  Pair pair;
  char buf[4];
  qor_lasterr_set(QOR_KIND_RESULT, 4242);
  EXPECT_EQ(qor_socket_recv_timeout(pair.fd[1], buf, sizeof buf, 0, 0), -1);
  EXPECT_EQ(qor_lasterr_get(), kTimedOut);

  int listener = qor_socket_create(QOR_AF_INET | QOR_SOCK_STREAM);
  ASSERT_GE(listener, 0);
  // Port 0 lets the system pick a free port, so the test cannot collide with another listener.
  _qor_sockaddr_t_ *any = qor_sockaddr_resolve("127.0.0.1", 0, QOR_RESOLVE_NUMERIC | QOR_RESOLVE_STREAM);
  ASSERT_EQ(qor_socket_bind(listener, any), 0);
  ASSERT_EQ(qor_socket_listen(listener, 1), 0);
  qor_sockaddr_destroy(any);
  qor_lasterr_set(QOR_KIND_RESULT, 4242);
  // A non-null marker that is never dereferenced: the accept must overwrite it with null even
  // though it times out.
  _qor_sockaddr_t_ *peer = reinterpret_cast<_qor_sockaddr_t_ *>(1);
  EXPECT_EQ(qor_socket_accept_timeout(listener, &peer, 0), -1);
  EXPECT_EQ(qor_lasterr_get(), kTimedOut);
  EXPECT_EQ(peer, nullptr);
  close(listener);
}

TEST(Wait, TimedOperationsRefuseNegativeDescriptors) {
  char buf[1];
  const u64 invalid = qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG);
  // The path need not exist, since the descriptor is checked before the address is used.
  _qor_sockaddr_t_ *addr = qor_sockaddr_create_unix("/nonexistent");
  EXPECT_EQ(qor_socket_connect_timeout(-1, addr, 10), -1);
  EXPECT_EQ(qor_lasterr_get(), invalid);
  qor_lasterr_set(QOR_KIND_RESULT, 1);
  EXPECT_EQ(qor_socket_send_timeout(-1, "x", 1, 0, 10), -1);
  EXPECT_EQ(qor_lasterr_get(), invalid);
  qor_lasterr_set(QOR_KIND_RESULT, 1);
  EXPECT_EQ(qor_socket_recv_timeout(-1, buf, 1, 0, 10), -1);
  EXPECT_EQ(qor_lasterr_get(), invalid);
  qor_lasterr_set(QOR_KIND_RESULT, 1);
  EXPECT_EQ(qor_socket_accept_timeout(-1, nullptr, 10), -1);
  EXPECT_EQ(qor_lasterr_get(), invalid);
  qor_sockaddr_destroy(addr);
}

TEST(Wait, SetsHoldOnlyWhatIsReadyAfterAWait) {
  Pair pair;
  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  Set set(qor_select_create());
  ASSERT_TRUE(set);
  qor_select_add(set.get(), 0, pair.fd[0]);
  qor_select_add(set.get(), 0, pair.fd[1]);
  qor_select_add(set.get(), 1, pair.fd[1]);
  qor_select_add(set.get(), 0, pair.fd[0]);  // twice is once
  EXPECT_TRUE(qor_select_isset(set.get(), 0, pair.fd[1]));
  EXPECT_FALSE(qor_select_isset(set.get(), 2, pair.fd[0]));

  // fd[0] has a byte to read and fd[1] has room to write, which makes two marks. The read mark on
  // fd[1] is dropped because nothing was sent its way, while the write mark in the same entry
  // stays.
  ASSERT_EQ(qor_select_wait(set.get(), 5000, nullptr), 2);
  EXPECT_TRUE(qor_select_isset(set.get(), 0, pair.fd[0]));
  EXPECT_FALSE(qor_select_isset(set.get(), 0, pair.fd[1]));
  EXPECT_TRUE(qor_select_isset(set.get(), 1, pair.fd[1]));
  EXPECT_FALSE(qor_select_isset(set.get(), 1, pair.fd[0]));

  EXPECT_EQ(qor_select_test_clear(set.get(), 0, pair.fd[0]), 1);
  // The first call removed the mark, and with it the entry, as no other set had marked fd[0].
  EXPECT_EQ(qor_select_test_clear(set.get(), 0, pair.fd[0]), 0);
  EXPECT_TRUE(qor_select_isset(set.get(), 1, pair.fd[1]));
  qor_select_clear(set.get());
  EXPECT_FALSE(qor_select_isset(set.get(), 1, pair.fd[1]));

  // Nothing ready: a timeout, and the sets come back empty.
  char c;
  // Takes the waiting byte out, so that fd[0] is no longer readable.
  ASSERT_EQ(read(pair.fd[0], &c, 1), 1);
  qor_select_add(set.get(), 0, pair.fd[0]);
  qor_lasterr_set(QOR_KIND_RESULT, 4242);
  EXPECT_EQ(qor_select_wait(set.get(), 0, nullptr), 0);
  EXPECT_EQ(qor_lasterr_get(), kTimedOut);
  EXPECT_FALSE(qor_select_isset(set.get(), 0, pair.fd[0]));

  // An empty set just waits out its time.
  qor_lasterr_set(QOR_KIND_RESULT, 4242);
  EXPECT_EQ(qor_select_wait(set.get(), 1, nullptr), 0);
  EXPECT_EQ(qor_lasterr_get(), kTimedOut);
}

TEST(Wait, AHungUpDescriptorIsReadyInEverySetItIsMarkedIn) {
  Pair pair;
  Set set(qor_select_create());
  qor_select_add(set.get(), 0, pair.fd[0]);
  qor_select_add(set.get(), 2, pair.fd[0]);
  pair.close_end(1);
  // Ready marks are counted, not descriptors: poll reports one entry, but the hang-up satisfies
  // both its read and its exception mark, giving 2.
  EXPECT_EQ(qor_select_wait(set.get(), 5000, nullptr), 2);
  EXPECT_TRUE(qor_select_isset(set.get(), 0, pair.fd[0]));
  EXPECT_TRUE(qor_select_isset(set.get(), 2, pair.fd[0]));
}

TEST(Wait, AClosedDescriptorInASetIsAnError) {
  Set set(qor_select_create());
  int fd[2];
  ASSERT_EQ(pipe(fd), 0);
  // Both numbers are now unused, and nothing may open a descriptor before the wait or fd[0] could
  // become valid again. Poll flags such an entry at once, so the 5000 ms do not pass.
  close(fd[0]);
  close(fd[1]);
  qor_select_add(set.get(), 0, fd[0]);
  EXPECT_EQ(qor_select_wait(set.get(), 5000, nullptr), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EBADF));
}

// The abort happens in the child process of the death test, so the test program itself carries on.
TEST(WaitDeathTest, NegativeDescriptorInASetAborts) {
  Set set(qor_select_create());
  EXPECT_DEATH(qor_select_add(set.get(), 0, -1), "");
}

TEST(Wait, DescriptorsBeyondTheSelectLimitAreWaitedOn) {
  if (!allow_high_fd()) GTEST_SKIP() << "cannot open descriptor " << kHighFd;
  Pair pair;
  // Gives the same socket a second descriptor at exactly kHighFd, so bytes written to fd[1] can be
  // read through it.
  ASSERT_EQ(dup3(pair.fd[0], kHighFd, O_CLOEXEC), kHighFd);

  ASSERT_EQ(write(pair.fd[1], "abc", 3), 3);
  Set set(qor_select_create());
  qor_select_add(set.get(), 0, kHighFd);
  // The lower number sorts first and is not ready, so the wait has to move the high entry down
  // into its place.
  qor_select_add(set.get(), 0, pair.fd[1]);
  ASSERT_EQ(qor_select_wait(set.get(), 5000, nullptr), 1);
  EXPECT_TRUE(qor_select_isset(set.get(), 0, kHighFd));
  EXPECT_FALSE(qor_select_isset(set.get(), 0, pair.fd[1]));

  char buf[8];
  EXPECT_EQ(qor_socket_recv_timeout(kHighFd, buf, sizeof buf, 0, 5000), 3);
  EXPECT_EQ(qor_socket_send_timeout(kHighFd, "de", 2, 0, 5000), 2);
  EXPECT_EQ(read(pair.fd[1], buf, sizeof buf), 2);
  // Pair knows only its own two descriptors, so the duplicate is closed here.
  close(kHighFd);
}

TEST(Wait, ADeadlineRecordSharesOneBudget) {
  Pair pair;
  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  Set set(qor_select_create());

  // A budget already spent: the wait gives up without looking at the
  // descriptor, although it is ready.
  qor_deadline spent{1, qor_clock_ms() - 1100};
  qor_select_add(set.get(), 0, pair.fd[0]);
  qor_lasterr_set(QOR_KIND_RESULT, 4242);
  // The record started 1100 ms ago, so at most 1000 - 1100 = -100 ms are left. A negative
  // remainder is a timeout before poll is called, and the set comes back empty.
  EXPECT_EQ(qor_select_wait(set.get(), 1000, &spent), 0);
  EXPECT_EQ(qor_lasterr_get(), kTimedOut);

  // Without a budget (timeout 0) the record plays no part.
  qor_select_add(set.get(), 0, pair.fd[0]);
  // Only a positive timeout consults the record, so poll runs and finds the byte that is still
  // unread.
  EXPECT_EQ(qor_select_wait(set.get(), 0, &spent), 1);

  // The first wait starts the record; later waits share what is left.
  qor_deadline fresh{};
  const u64 before = qor_clock_ms();
  qor_select_add(set.get(), 0, pair.fd[0]);
  EXPECT_EQ(qor_select_wait(set.get(), 100000, &fresh), 1);
  EXPECT_EQ(fresh.started, 1);
  EXPECT_GE(fresh.start_ms, before);
  const qor_deadline started = fresh;
  qor_select_add(set.get(), 0, pair.fd[0]);
  // The record is already started, so this wait gets 100000 ms less the time gone by and leaves
  // start_ms alone.
  EXPECT_EQ(qor_select_wait(set.get(), 100000, &fresh), 1);
  EXPECT_EQ(fresh.start_ms, started.start_ms);
}

// Does nothing, but must be installed: SIGALRM would otherwise end the process instead of
// interrupting poll.
void on_alarm(int) {}

TEST(Wait, SignalsDoNotStretchATimedWait) {
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: every tick interrupts the wait
  struct sigaction old_sa;
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
  // A tick every 20 ms interrupts the 300 ms wait about 15 times. After the first, some 280 ms
  // remain; a wait restarted with the full 300 ms would be interrupted again before it could ever
  // expire.
  itimerval tick{{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);

  Pair pair;
  char buf[1];
  qor_lasterr_set(QOR_KIND_RESULT, 4242);
  EXPECT_EQ(qor_socket_recv_timeout(pair.fd[0], buf, 1, 0, 300), -1);
  EXPECT_EQ(qor_lasterr_get(), kTimedOut);

  // The timer stops before the old handler returns, so that no late tick meets the default action.
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_sa, nullptr);
}

// The switch is process-wide, so it is set only in the child process and other tests keep their
// full timeouts. Both one-hour waits on a silent socket are cut to 100 ms. The child reports
// through its exit code, 0 when both timed out.
TEST(WaitDeathTest, TheDropSwitchCutsEveryTimedWaitShort) {
  EXPECT_EXIT(
      {
        qor_select_drop_timeout = 1;
        Pair pair;
        Set set(qor_select_create());
        qor_select_add(set.get(), 0, pair.fd[0]);
        char buf[1];
        const bool cut = qor_select_wait(set.get(), 3600000, nullptr) == 0 &&
                         qor_socket_recv_timeout(pair.fd[0], buf, 1, 0, 3600000) == -1 &&
                         qor_lasterr_get() == kTimedOut;
        _exit(cut ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
