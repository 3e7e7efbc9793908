// The periodic-tasks thread: what it sets up before its loop, and how it
// ends when the scanner stops it in the middle of its 10-second wait.
#include "daemon/tasks/table/periodic_tasks_thread.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <semaphore.h>

#include <csignal>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/tasks/periodic_tasks.h"
#include "ipc/config_rpc.h"
#include "platform/install_type.h"

namespace {

volatile sig_atomic_t stop_flag = 0;
volatile sig_atomic_t dump_flag = 0;

// What the thread showed at its first pass, from inside it.
sem_t first_pass;
size_t registered = 0;

void record_first_pass() {
  registered = periodic_tasks() ? periodic_tasks()->Size() : 0;
  sem_post(&first_pass);
}

const TaskLoopFlags flags = {&stop_flag, &dump_flag, record_first_pass};

TEST(PeriodicTasksThread, RegistersTheTableAndEndsOnTheScannersStop) {
  install_type *saved = zorvs_itype;
  zorvs_itype = itype_record_by_type(ITYPE_TROVA);
  fake_engine::Reset(json_pack("{s:{s:{s:{}}}}", "runtime", "settings", "features"));
  rpc_daemon_create("TROV", nullptr, nullptr);
  ce_runtime_attach_nowatch();
  // The scanner's stop handler stores the flag.
  struct sigaction action = {};
  struct sigaction before;
  action.sa_handler = [](int) { stop_flag = 1; };
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGTERM, &action, &before), 0);
  ASSERT_EQ(sem_init(&first_pass, 0, 0), 0);

  // A dump asked for before the start makes the first pass report back.
  dump_flag = 1;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, periodic_tasks_thread,
                           const_cast<TaskLoopFlags *>(&flags)),
            0);
  while (sem_wait(&first_pass) != 0) {
  }
  // The appliance offers updates; it has neither scanner, support form nor
  // presentation mode: the six unconditional rows and the update check.
  EXPECT_EQ(registered, 7u);

  // The thread now waits out its tick; the stop ends the wait at once.
  periodic_tasks_thread_stop(thread);
  void *result = reinterpret_cast<void *>(1);
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, nullptr);
  // The handler may not have run yet (a sanitizer holds signals back): the
  // stop ended the thread without it.
  // The trace was written at the first pass, and the request cleared.
  EXPECT_EQ(dump_flag, 0);
  EXPECT_EQ(periodic_tasks(), nullptr);

  sigaction(SIGTERM, &before, nullptr);
  sem_destroy(&first_pass);
  ce_runtime_release();
  rpc_api_destroy();
  zorvs_itype = saved;
}

}  // namespace
