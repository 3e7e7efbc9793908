/*
 * Checks the run loop with real pipes, sockets, threads and a forked child. The parameterised
 * tests run once per loop kind: they attach a watch or timer to the fixture's loop, let a callback
 * count reports and stop the loop, and then compare counts, masks and open descriptors. Extra
 * single passes show that nothing more is reported, or give the epoll loop its chance to release
 * removed watches. The plain tests at the end deal with the process-wide loop itself: replacing
 * it, forcing the select kind, and recreating it after fork().
 */
#include "ipc/run_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "ipc/io_watch.h"
#include "ipc/loop_testing.h"
#include "ipc/timer_watch.h"

using loop_testing::fd_open;
using loop_testing::LoopTest;
using loop_testing::Pipe;

namespace {

class RunLoopTest : public LoopTest {};

struct Seen {
  ERunLoop *loop = nullptr;
  EIOWatch *watch = nullptr;
  int readable = 0;
  int writable = 0;
  // When false, the callback leaves the loop running, for passes that are ended by other means.
  bool stop_loop = true;
};

// The byte is not read, so a watched descriptor stays readable and would be reported again in a
// later pass; stopping the loop keeps the count at one.
void record(int kind, void *user) {
  auto *seen = static_cast<Seen *>(user);
  (kind == EIO_READABLE ? seen->readable : seen->writable)++;
  if (seen->stop_loop) seen->loop->Stop();
}

u32 write_bit() { return run_loop_use_epoll() ? EIO_EPOLL_WRITE : EIO_SELECT_WRITE; }

TEST_P(RunLoopTest, WriteInterestIsOneShot) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Seen seen{loop};
  EIOWatch *watch = eio_watch_create(sv[0], record, &seen);
  // A new watch begins with read interest, so this leaves an empty mask and the write bit alone is
  // tested.
  watch->StopRead();
  EXPECT_EQ(watch->Mask(), 0u);
  watch->WantWrite();
  EXPECT_EQ(watch->Mask(), write_bit());
  watch->Start();
  loop->Run();
  EXPECT_EQ(seen.writable, 1);
  EXPECT_EQ(seen.readable, 0);
  EXPECT_EQ(watch->Mask(), 0u);

  // The socket stays writable, yet a later pass reports nothing for it.
  seen.stop_loop = false;
  loop_testing::run_one_pass(loop);
  EXPECT_EQ(seen.writable, 1);

  watch->WantWrite();
  seen.stop_loop = true;
  loop->Run();
  EXPECT_EQ(seen.writable, 2);

  watch->Stop();
  watch->Unref();
  // The other end, sv[0], belongs to the watch and closes with it.
  close(sv[1]);
}

TEST_P(RunLoopTest, ReadInterestCanBeDroppedAndRegained) {
  Pipe p;
  p.Put();
  Seen seen{loop};
  EIOWatch *watch = eio_watch_create(p.r, record, &seen);
  watch->Start();
  // The byte is already in the pipe, so the watch would report at once if its read interest still
  // counted.
  watch->StopRead();
  seen.stop_loop = false;
  loop_testing::run_one_pass(loop);
  EXPECT_EQ(seen.readable, 0);

  // The byte was never consumed, so regaining interest is enough for a report without a new write.
  watch->WantRead();
  seen.stop_loop = true;
  loop->Run();
  EXPECT_EQ(seen.readable, 1);
  watch->Stop();
  watch->Unref();
  close(p.w);
}

// A watch whose read callback stops it still gets the writable report of
// the same pass, and stays valid until the pass ends.
TEST_P(RunLoopTest, StoppingInTheReadCallbackKeepsTheWatchForThePass) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  struct Ctx {
    ERunLoop *loop;
    EIOWatch *watch;
    int readable = 0, writable = 0;
  } ctx{loop, nullptr};
  ctx.watch = eio_watch_create(
      sv[0],
      [](int kind, void *user) {
        auto *c = static_cast<Ctx *>(user);
        if (kind == EIO_READABLE) {
          ++c->readable;
          c->watch->Stop();
          c->watch->Unref();  // the loop's reference keeps it for this pass
          c->loop->Stop();
        } else {
          ++c->writable;
        }
      },
      &ctx);
  // With a byte waiting and room to send, the socket is readable and writable in the same pass,
  // which this test depends on.
  ctx.watch->WantWrite();
  ctx.watch->Start();
  loop->Run();
  EXPECT_EQ(ctx.readable, 1);
  EXPECT_EQ(ctx.writable, 1);
  close(sv[1]);
}

TEST_P(RunLoopTest, StopFromAnotherThreadWakesTheLoop) {
  // No watches, no timers: the loop waits on its self-pipe alone.
  std::atomic<bool> returned{false};
  // The wait for IsRunning matters: Run sets the running flag on entry, so an earlier Stop would
  // be overwritten and the loop would never end.
  std::thread stopper([&] {
    while (!loop->IsRunning()) std::this_thread::yield();
    loop->Stop();
  });
  loop->Run();
  returned = true;
  stopper.join();
  EXPECT_TRUE(returned);
}

TEST_P(RunLoopTest, WatchStartedFromAnotherThreadIsServed) {
  Pipe p;
  p.Put();
  Seen seen{loop};
  EIOWatch *watch = eio_watch_create(p.r, record, &seen);
  // Starting once the loop runs makes this a call from a foreign thread, so Wake writes its byte.
  // The select loop needs it to rebuild sets it may already be waiting on.
  std::thread starter([&] {
    while (!loop->IsRunning()) std::this_thread::yield();
    watch->Start();
  });
  loop->Run();
  starter.join();
  EXPECT_EQ(seen.readable, 1);
  watch->Stop();
  watch->Unref();
  close(p.w);
}

// The owner of a borrowed descriptor stops its watch, closes the descriptor
// and gets the same number for a new one: the old watch must neither report
// nor close the new descriptor.
TEST_P(RunLoopTest, BorrowedDescriptorIsNeverClosedByTheWatch) {
  Pipe first;
  Seen old_seen{loop};
  old_seen.stop_loop = false;
  EIOWatch *old_watch = eio_watch_create_borrowed(first.r, record, &old_seen);
  old_watch->Start();
  // No pass has run yet, so in the epoll kind the loop still holds a reference to the old watch
  // when its descriptor is closed and the number reused.
  old_watch->Stop();
  close(first.r);
  close(first.w);

  Pipe second;
  // The system hands out the lowest free descriptor numbers, so the second pipe gets those just
  // closed.
  ASSERT_EQ(second.r, first.r);  // the number came back
  second.Put();
  Seen new_seen{loop};
  EIOWatch *new_watch = eio_watch_create_borrowed(second.r, record, &new_seen);
  new_watch->Start();
  loop->Run();
  EXPECT_EQ(new_seen.readable, 1);
  EXPECT_EQ(old_seen.readable, 0);

  old_watch->Unref();
  new_watch->Stop();
  // This lets the epoll loop give up its reference; the Unref below is then the last one and must
  // leave the descriptor open.
  loop_testing::run_one_pass(loop);
  new_watch->Unref();
  EXPECT_TRUE(fd_open(second.r));
  close(second.r);
  close(second.w);
}

TEST_P(RunLoopTest, OwnedDescriptorClosesWithTheLastReference) {
  Pipe p;
  Seen seen{loop};
  EIOWatch *watch = eio_watch_create(p.r, record, &seen);
  watch->Start();
  watch->Stop();
  // In the select kind Stop has already released the loop's reference, so this one is the last and
  // closes the descriptor here.
  watch->Unref();
  // The epoll loop holds the watch until the end of its pass.
  if (run_loop_use_epoll()) {
    EXPECT_TRUE(fd_open(p.r));
  }
  loop_testing::run_one_pass(loop);
  EXPECT_FALSE(fd_open(p.r));
  close(p.w);
}

TEST_P(RunLoopTest, TimerStartedFromAnotherThreadFires) {
  struct Ctx {
    ERunLoop *loop;
    int fired = 0;
  } ctx{loop};
  auto *timer = new ETimerWatch(
      1,
      [](void *user, const timespec *) {
        auto *c = static_cast<Ctx *>(user);
        ++c->fired;
        c->loop->Stop();
      },
      &ctx);
  // Adding the timer writes a "T", whose forced dispatch sets the next expiry; a loop already
  // waiting would otherwise not learn of the timer.
  std::thread starter([&] {
    while (!loop->IsRunning()) std::this_thread::yield();
    timer->Start();
  });
  loop->Run();
  starter.join();
  // Stop clears the running flag, and DispatchTimers returns early without it, so the rest of the
  // pass cannot fire the timer a second time.
  EXPECT_EQ(ctx.fired, 1);
  timer->Unregister();
  timer->Unref();
}

INSTANTIATE_TEST_SUITE_P(Kinds, RunLoopTest, testing::Bool(), loop_testing::loop_kind_name);

TEST(RunLoop, RecreateReplacesTheProcessLoop) {
  ERunLoop *first = run_loop_get(0);
  EXPECT_EQ(run_loop_get(0), first);
  // Keeps the first loop alive past its replacement. Otherwise the count below would read a
  // destroyed object, and the new loop might even get the same address.
  first->Ref();
  ERunLoop *second = run_loop_get(1);
  EXPECT_NE(second, first);
  EXPECT_EQ(first->RefCount(), 1);  // the process's reference was released
  first->Unref();
}

TEST(RunLoop, SelectWatchOffersNoEdgeTriggering) {
  // The choice is read when a loop or watch is created, so it has to be set before both;
  // run_loop_get(1) then replaces a loop of the other kind.
  run_loop_set_use_epoll(false);
  run_loop_get(1);
  loop_testing::EventRecorder log;
  Pipe p;
  EIOWatch *watch = eio_watch_create(
      p.r, [](int, void *) {}, nullptr);
  // The select watch does not take this up: its mask stays as it was and one event is written.
  watch->SetEdgeTriggered();
  EXPECT_EQ(watch->Mask(), u32{EIO_SELECT_READ});
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].flags, 0x40000000);
  EXPECT_EQ(log.events[0].id, qor_errno_to_event_id(EINVAL));
  watch->Unref();
  close(p.w);
}

TEST(RunLoop, ChildAfterForkDropsTheParentsLoopUnreleased) {
  ERunLoop *parent = run_loop_get(0);
  // Brings the count to 2, the process's reference and this one. The child works on a copy of the
  // memory, and still finding 2 there shows that recreating the loop released nothing.
  parent->Ref();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child leaves through _exit, so it neither goes on with the test program nor runs its exit
  // handlers; its result travels in the exit status.
  if (child == 0) {
    ERunLoop *own = run_loop_get(1);
    // The parent's loop is not this process's to release.
    _exit(own != parent && parent->RefCount() == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  parent->Unref();
}

}  // namespace
