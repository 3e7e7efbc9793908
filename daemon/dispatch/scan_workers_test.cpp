/*
 * Runs scan workers two ways: inside the in-process scanner, driven over real client sockets, and
 * on a bare manager whose workers are never started. The scanner tests act on the pools, then send
 * a ping and read its reply, which shows that requests are still served. The manager tests check
 * the limit on workers and the fields a worker reports about its current object.
 */
#include "daemon/scan/scan_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/dispatch/scanner_testing.h"

namespace {

using namespace scanner_testing;

// Takes the manager's mutex for the whole walk, because workers may be joined on another thread
// meanwhile.
u32 workers_of_list(ScanThreadManager *manager, int list) {
  pthread_mutex_lock(&manager->mutex);
  u32 n = 0;
  for (const auto &entry : manager->workers)
    if (entry.second->list == list) ++n;
  pthread_mutex_unlock(&manager->mutex);
  return n;
}

TEST(ScanWorkers, ShrinkingStopsExactlyThatManyOfTheKind) {
  Scanner scanner(1, 2, 3);
  ScanThreadManager *manager = scanner.Manager();
  // Six workers start: 1 any, 2 fast, 3 normal. Stopping 2 normal and 1 fast leaves one of each.
  scan_workers_stop(manager, SCAN_LIST_NORMAL, 2);
  scan_workers_stop(manager, SCAN_LIST_FAST, 1);
  // Each stopped worker is joined once its exit message came back.
  ASSERT_TRUE(wait_until([&] { return scan_workers_count(manager) == 3; }));
  EXPECT_EQ(workers_of_list(manager, SCAN_LIST_ANY), 1u);
  EXPECT_EQ(workers_of_list(manager, SCAN_LIST_FAST), 1u);
  EXPECT_EQ(workers_of_list(manager, SCAN_LIST_NORMAL), 1u);
  // The index is the list plus one, so normal (0) uses element 1.
  EXPECT_EQ(manager->running[SCAN_LIST_NORMAL + 1], 1);
  const int fd = scanner.Connect();
  ASSERT_TRUE(write_all(fd, frame({0, 1, 5, kCliId, 0, 0})));
  EXPECT_EQ(read_reply(fd).words, (std::vector<u32>{24, 1, 5, 0, 0, 0}));
}

TEST(ScanWorkers, ExitMessagesCountOnlyFromTheScannerItself) {
  Scanner scanner(1, 0, 1);
  ScanThreadManager *manager = scanner.Manager();
  const int fd = scanner.Connect();
  // A client may name a worker: it is refused, and the worker is neither
  // stopped nor joined.
  for (u32 number : {0u, 1u, 7u})
    ASSERT_TRUE(write_all(fd, frame({0, 121, number, kCliId, 0, 0, number})));
  ASSERT_TRUE(write_all(fd, frame({0, 1, 9, kCliId, 0, 0})));
  // Workers 0 and 1 exist and 7 does not, yet all three get the same refusal. The handle repeats
  // the worker number to match each reply to its request.
  for (u32 number : {0u, 1u, 7u}) {
    const Reply refusal = read_reply(fd);
    ASSERT_FALSE(refusal.words.empty());
    EXPECT_EQ(refusal.words[1], 121u);
    EXPECT_EQ(refusal.words[2], number);
    EXPECT_EQ(error_record(refusal).id, 0x1510007Bu);
  }
  EXPECT_EQ(read_reply(fd).words[2], 9u);
  EXPECT_EQ(scan_workers_count(manager), 2u);
  // The scanner's own message for a worker still serving is ignored too.
  const int self = scanner.Connect();
  ASSERT_TRUE(write_all(self, frame({0, 121, 0, CLIENT_ID_DAEMON, 0, 0, 0})));
  ASSERT_TRUE(write_all(fd, frame({0, 1, 10, kCliId, 0, 0})));
  EXPECT_EQ(read_reply(fd).words[2], 10u);
  EXPECT_EQ(scan_workers_count(manager), 2u);
}

TEST(ScanWorkers, AtMostAHundredTwentyEightWorkers) {
  ScanThreadManager manager;
  scan_workers_init(&manager);
  std::vector<ScanWorker *> made;
  for (u32 i = 0; i < kScanWorkersMax; ++i) made.push_back(scan_worker_new(&manager, SCAN_LIST_ANY));
  EXPECT_EQ(std::count(made.begin(), made.end(), nullptr), 0);
  EXPECT_EQ(scan_worker_new(&manager, SCAN_LIST_FAST), nullptr);
  EXPECT_EQ(scan_worker_new(&manager, 2), nullptr);
  // Numbers start at 0, so the last worker has the limit less one.
  EXPECT_EQ(made.back()->number, kScanWorkersMax - 1);
  scan_workers_destroy(&manager);
}

TEST(ScanWorkers, CurrentObjectIsCutToItsField) {
  ScanThreadManager manager;
  scan_workers_init(&manager);
  ScanWorker *worker = scan_worker_new(&manager, SCAN_LIST_NORMAL);
  const std::string long_name(2000, 'n');
  worker->SetCurrent(42, long_name.c_str());
  // 1023 characters and the closing NUL fill 1024 bytes.
  EXPECT_EQ(strlen(worker->current_object), 1023u);
  EXPECT_EQ(worker->client_pid, 42);
  worker->SetCurrent(-1, nullptr);
  EXPECT_STREQ(worker->current_object, "");
  EXPECT_EQ(worker->client_pid, -1);
  scan_workers_destroy(&manager);
}

}  // namespace
