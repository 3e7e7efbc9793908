// The tick loop: the enabled switch, the dump flag, and its end.
#include "daemon/tasks/task_manager.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <future>
#include <string>

#include "daemon/tasks/periodic_tasks.h"

namespace {

std::string trail;
volatile sig_atomic_t stop_flag = 0;
volatile sig_atomic_t dump_flag = 0;
int dumps = 0;

const TaskLoopFlags flags = {&stop_flag, &dump_flag, [] { ++dumps; }};

class TaskManager : public testing::Test {
 protected:
  void SetUp() override {
    trail.clear();
    stop_flag = 0;
    dump_flag = 0;
    dumps = 0;
    periodic_tasks_create();
  }
  void TearDown() override {
    periodic_tasks_free();
    task_manager_set_enabled(true);
  }
};

TEST_F(TaskManager, SwitchedOffRunsNothingAndCatchesUpWhenBackOn) {
  periodic_tasks()->Add([] { trail += 'a'; }, 1, 0, 1000);
  periodic_tasks()->Add([] { trail += 'b'; }, 5, 5, 1000);
  task_manager_set_enabled(false);
  for (i64 now = 1000; now <= 2000; now += 10) task_manager_pass(flags, now);
  EXPECT_EQ(trail, "");
  task_manager_set_enabled(true);
  task_manager_pass(flags, 2010);
  EXPECT_EQ(trail, "ab");
}

TEST_F(TaskManager, DumpFlagEndsTheWalkAndWritesTheTraceOnce) {
  periodic_tasks()->Add([] { trail += 'a'; }, 1, 0, 1000);
  periodic_tasks()->Add([] { trail += 'b'; }, 1, 0, 1000);
  dump_flag = 1;
  task_manager_pass(flags, 1100);
  EXPECT_EQ(trail, "a");
  EXPECT_EQ(dumps, 1);
  EXPECT_EQ(dump_flag, 0);
  task_manager_pass(flags, 1110);
  EXPECT_EQ(trail, "ab");
  EXPECT_EQ(dumps, 1);
}

TEST_F(TaskManager, StopSetDuringAPassEndsTheLoopWithoutWaiting) {
  periodic_tasks()->Add([] {
    trail += 'a';
    stop_flag = 1;
  }, 1, 0, 0);
  periodic_tasks()->Add([] { trail += 'b'; }, 1, 0, 0);
  EXPECT_EQ(task_manager_loop(flags), 0);
  EXPECT_EQ(trail, "a");
}

// Stopped as the scanner stops it: the stop signal goes to the loop's own
// thread, whose handler sets the flag, and the wake follows. The signal is
// sent once the loop runs its first pass, as the scanner's stop comes long
// after its periodic thread started.
TEST_F(TaskManager, WakeEndsTheWaitOfAStoppedLoop) {
  static std::promise<void> *first_pass;
  std::promise<void> running;
  first_pass = &running;
  periodic_tasks()->Add([] { first_pass->set_value(); }, 60, 0, 0);
  struct sigaction on_stop {}, before {};
  on_stop.sa_handler = [](int) { stop_flag = 1; };
  sigemptyset(&on_stop.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &on_stop, &before), 0);
  pthread_t loop;
  int result = -1;
  ASSERT_EQ(pthread_create(
                &loop, nullptr,
                [](void *out) -> void * {
                  *static_cast<int *>(out) = task_manager_loop(flags);
                  return nullptr;
                },
                &result),
            0);
  running.get_future().wait();
  pthread_kill(loop, SIGUSR2);
  task_manager_wake();
  pthread_join(loop, nullptr);
  sigaction(SIGUSR2, &before, nullptr);
  EXPECT_EQ(result, 0);
}

}  // namespace
