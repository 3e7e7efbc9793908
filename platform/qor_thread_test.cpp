/*
 * Starts real threads and checks their exit values, ids, signals and inherited context. Events
 * order the steps where a test must look at a running thread or wait for a detached one; elsewhere
 * the join does this. Objects passed to threads live on the test's stack, so a test waits for its
 * threads to finish with them before it returns.
 */
#include "platform/qor_thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "platform/lasterr.h"
#include "platform/qor_event.h"

namespace {

void *return_argument(void *arg) { return arg; }

TEST(QorThread, JoinKeepsTheLow32BitsOfTheResult) {
  struct Case {
    u64 result;
    int exit_code;
  };
  // The upper half is dropped: 0x100000000 has its one set bit there and gives 0, while 0xffffffff
  // fills the lower half and reads as -1.
  const Case cases[] = {
      {0, 0}, {5, 5}, {0x1234567800000005ull, 5}, {0xffffffffull, -1}, {0x100000000ull, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.result);
    qor_thread *t = qor_thread_create(return_argument, reinterpret_cast<void *>(c.result));
    ASSERT_NE(t, nullptr);
    // No case expects 12345, so a join that stored nothing would show.
    int exit_code = 12345;
    qor_thread_join(t, &exit_code);
    EXPECT_EQ(exit_code, c.exit_code);
  }
  qor_thread *t = qor_thread_create(return_argument, nullptr);
  ASSERT_NE(t, nullptr);
  qor_thread_join(t, nullptr);
}

// A thread that reports its own id and then waits until it is told to end.
struct Parked {
  qor_event_group *events = qor_event_create(2, 1);  // 0 running, 1 may end
  pthread_t id{};
  ~Parked() { qor_event_destroy(events); }
};

void *park(void *arg) {
  auto *p = static_cast<Parked *>(arg);
  // Written before event 0 is set, so the test may read it once its wait returns.
  p->id = qor_thread_self(nullptr);
  qor_event_set(p->events, 0);
  const int may_end[] = {1};
  qor_event_wait(p->events, 1, may_end, 0, -1);
  return nullptr;
}

TEST(QorThread, SelfAndKillAddressTheStartedThread) {
  Parked parked;
  qor_thread *t = qor_thread_create(park, &parked);
  ASSERT_NE(t, nullptr);
  const int running[] = {0};
  // After this wait the id is known and the thread is still parked, which gives the kill calls
  // below a live target.
  ASSERT_EQ(qor_event_wait(parked.events, 1, running, 0, -1), 0);
  EXPECT_TRUE(pthread_equal(qor_thread_self(t), parked.id));
  EXPECT_FALSE(pthread_equal(qor_thread_self(nullptr), parked.id));
  EXPECT_TRUE(pthread_equal(qor_thread_self(nullptr), pthread_self()));

  // Signal 0 sends nothing and just runs the error checks.
  EXPECT_EQ(qor_thread_kill(t, 0), 0);
  // Clears the last error, so the EINVAL below must come from the next call.
  qor_lasterr_set_code(QOR_OK);
  EXPECT_EQ(qor_thread_kill(t, -1), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EINVAL));

  // Without this the thread would stay parked and the join would never return.
  qor_event_set(parked.events, 1);
  qor_thread_join(t, nullptr);
}

void *signal_done(void *arg) {
  qor_event_set(static_cast<qor_event_group *>(arg), 0);
  return nullptr;
}

TEST(QorThread, DetachedThreadRuns) {
  qor_event_group *done = qor_event_create(1, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(qor_thread_create_detached(signal_done, done), 0);
    EXPECT_EQ(qor_event_wait_group(done, 0, -1), 0);
  }
  // The group outlives the threads: each has set its flag, its last touch of
  // the group, before the wait above returned.
  qor_event_destroy(done);
}

// Context hooks: a per-thread value that every started thread inherits.
thread_local void *context = nullptr;
void *capture_context() { return context; }
void install_context(void *value) { context = value; }

struct Chain {
  void *seen_by_child = nullptr;
  void *seen_by_grandchild = nullptr;
  // Its address alone serves as a context value; the number is not read.
  int own = 0;
};

void *record_grandchild(void *arg) {
  static_cast<Chain *>(arg)->seen_by_grandchild = context;
  return nullptr;
}

void *record_child(void *arg) {
  auto *chain = static_cast<Chain *>(arg);
  chain->seen_by_child = context;
  // Replaces the inherited value, so the grandchild shows whether the context comes from its
  // direct creator or from the main thread.
  context = &chain->own;
  qor_thread_join(qor_thread_create(record_grandchild, chain), nullptr);
  return nullptr;
}

TEST(QorThread, StartedThreadsInheritTheCreatorsContext) {
  // The pair cannot be removed again, so threads started later in this process also go through
  // these hooks.
  qor_thread_set_context_hooks(capture_context, install_context);
  qor_thread_set_context_hooks(capture_context, install_context);  // same pair: no change
  int main_value = 0;
  context = &main_value;
  Chain chain;
  qor_thread_join(qor_thread_create(record_child, &chain), nullptr);
  EXPECT_EQ(chain.seen_by_child, &main_value);
  EXPECT_EQ(chain.seen_by_grandchild, &chain.own);
  // main_value ends with the test; the hooks would otherwise pass its stale address to later
  // threads.
  context = nullptr;

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One differing hook is enough to abort, and a null pair cannot clear the hooks either.
  EXPECT_DEATH(qor_thread_set_context_hooks(capture_context, nullptr), "");
  EXPECT_DEATH(qor_thread_set_context_hooks(nullptr, nullptr), "");
}

}  // namespace
