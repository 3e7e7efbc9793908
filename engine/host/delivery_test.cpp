// The sample-delivery worker of an instance whose scanner is the scripted
// test companion: start and stop around the engine's delivery, the settings
// record, run-now and timed wake-ups (seen through the worker's wait, so no
// test waits minutes), the queue listing and the guarded calls.
#include "engine/host/delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/instance_services_testutil.h"
#include "platform/lasterr.h"
#include "platform/sysinfo.h"

namespace {

using instance_test::ScannerInstance;

// The worker's waits: their timeouts, and a count the test can wait for.
struct Waits {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> timeouts;
  std::atomic<int> notified{0};

  void Record(int timeout_ms) {
    std::lock_guard<std::mutex> hold(lock);
    timeouts.push_back(timeout_ms);
    changed.notify_all();
  }
  // Blocks until the worker waits for the n-th time.
  void Until(size_t n) {
    // The n-th wait is recorded only after the worker has finished with its previous event, so
    // returning from here means the work of n - 1 events is done and its results can be checked.
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return timeouts.size() >= n; });
  }
};

// The replaced wait is a plain function with no room for a fixture argument, so it finds the
// current test's record through this pointer.
Waits *waits;

// Records the timeout and waits for a real flag without one.
int seen_wait(qor_event_group *events, int timeout_ms) {
  // Recorded before blocking, so a test sees the timeout the worker asked for; the -1 below then
  // waits without limit, and only a raised flag wakes the worker.
  waits->Record(timeout_ms);
  return qor_event_wait_group(events, 0, -1);
}

void count_notice(void *data) { ++static_cast<Waits *>(data)->notified; }

class Delivery : public ScannerInstance {
 protected:
  void SetUp() override {
    ScannerInstance::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    waits = &waits_;
    delivery_event_wait = seen_wait;
    snprintf(instance_->dirs[3], sizeof instance_->dirs[3], "/var/deliver/");
    delivery_notify_set(instance_, count_notice, &waits_);
  }
  void TearDown() override {
    // Stops a worker the test left running while waits_ and the instance still exist, and before
    // the real wait is put back. A test that destroyed the instance sets instance_ to null and
    // skips this.
    if (instance_ && (instance_->loaded_kinds & kEngineBitDelivery)) delivery_stop(instance_);
    ScannerInstance::TearDown();
    delivery_event_wait = saved_wait_;
    zorvs_zalcl_brume_get_status = nullptr;
  }

  std::vector<u32> Log() {
    const u32 n = delivery_->log_length;
    return std::vector<u32>(delivery_->log, delivery_->log + std::min<u32>(n, TEST_KINDS_LOG_SIZE));
  }

  DeliverySettings Settings(u32 files, u32 stats, u32 mode) {
    DeliverySettings s{};
    snprintf(s.exclude, sizeof s.exclude, "*.tmp|/cache/*");
    // One hundred characters, more than the 80 the record can hold, so the push has to cut the
    // address.
    std::string mail(100, 'm');
    memcpy(s.user_mail, mail.data(), mail.size());
    s.send_files = files;
    s.send_stats = stats;
    s.mode = mode;
    return s;
  }

  Waits waits_;
  int (*saved_wait_)(qor_event_group *, int) = delivery_event_wait;
};

// UTF-16 text of a packed record field, read unit by unit.
std::u16string units(const void *from, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n; ++i) {
    char16_t unit;
    // Packed fields may lie at odd addresses, so each unit is copied out instead of read through a
    // pointer.
    memcpy(&unit, static_cast<const u8 *>(from) + 2 * i, 2);
    if (!unit) break;
    out += unit;
  }
  return out;
}

TEST_F(Delivery, StartsPushesSettingsRunsNowWaitsAsAskedAndStops) {
  ASSERT_EQ(delivery_init(instance_), 0);
  EXPECT_TRUE(instance_->loaded_kinds & kEngineBitDelivery);
  EXPECT_EQ(std::u16string(delivery_->start_dir), u"/var/deliver/");
  EXPECT_EQ(delivery_init(instance_), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_NOTHING_TODO));

  // Set before the thread exists, so no flag is raised; the thread loads them itself at its start,
  // which is why the log below shows a single 11012.
  const DeliverySettings settings = Settings(1, 0, 3);
  ASSERT_EQ(delivery_settings_set(instance_, &settings), 0);
  EXPECT_EQ(delivery_mode_get(instance_), 3u);
  ASSERT_EQ(delivery_thread_start(instance_), 0);
  waits_.Until(1);
  DeliverySettingsRecord pushed;
  memcpy(&pushed, delivery_->settings, sizeof pushed);
  EXPECT_EQ(u8{pushed.version}, 1);
  EXPECT_EQ(units(pushed.exclude, 2049), u"*.tmp|/cache/*");
  EXPECT_EQ(units(pushed.user_mail, 81), std::u16string(80, u'm'));
  EXPECT_EQ(u32{pushed.send_files}, 1u);
  EXPECT_EQ(u32{pushed.send_stats}, 0u);

  delivery_->wait_store = 5;  // the engine asks for the next wake-up in five minutes
  ASSERT_EQ(delivery_run_now(instance_), 0);
  waits_.Until(2);
  EXPECT_EQ(Log(), (std::vector<u32>{11000, 11012, 11014, 11002}));
  EXPECT_EQ(delivery_->last_urgent, 1u);
  EXPECT_EQ(delivery_->last_run_kind, 2u);
  EXPECT_EQ(waits_.notified, 1);
  // First wait: nothing is stored yet, so 0 becomes 1 minute, 60000 ms. Second: the engine stored
  // 5 during the run, so 5 * 60000 = 300000.
  EXPECT_EQ(waits_.timeouts, (std::vector<int>{60000, 300000}));

  // With files and statistics off a run-now only tells the host.
  const DeliverySettings off = Settings(0, 0, 3);
  ASSERT_EQ(delivery_settings_set(instance_, &off), 0);
  // The settings flag alone brings the third wait: 11012 is pushed, but no run follows as both
  // options are off.
  waits_.Until(3);
  ASSERT_EQ(delivery_run_now(instance_), 0);
  waits_.Until(4);
  EXPECT_EQ(Log(), (std::vector<u32>{11000, 11012, 11014, 11002, 11012}));
  EXPECT_EQ(waits_.notified, 2);
  // Back to one minute: the counter was cleared after the second wait, and with no run the engine
  // could not store 5 again.
  EXPECT_EQ(waits_.timeouts[2], 60000);

  ASSERT_EQ(delivery_stop(instance_), 0);
  EXPECT_EQ(Log().back(), 11001u);
  EXPECT_FALSE(instance_->loaded_kinds & kEngineBitDelivery);
  EXPECT_EQ(delivery_mode_get(instance_), 0u);
  EXPECT_EQ(delivery_stop(instance_), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, ENGINE_LASTERR_NO_INSTANCE));
  // Without a worker the run-now notice goes straight to the host.
  EXPECT_EQ(delivery_run_now(instance_), 0);
  // Checked at once with no Until, because the notice now comes on the calling thread.
  EXPECT_EQ(waits_.notified, 3);
  EXPECT_EQ(delivery_wake(instance_), -1);
}

// Read by the captureless lambda below, which must convert to a plain function pointer and so
// cannot capture the case.
int client_status;

TEST_F(Delivery, TimedWakeUpsFollowTheModeAndTheManagementClient) {
  struct Case {
    u32 mode;
    int client;  // -1: no client hook
    bool runs;
  } cases[] = {{1, -1, true}, {2, -1, false},  {3, -1, true}, {3, 0, false},
               {3, 2, false}, {3, 256, false}, {3, 1, true},  {3, 255, true}};
  ASSERT_EQ(delivery_init(instance_), 0);
  ASSERT_EQ(delivery_thread_start(instance_), 0);
  size_t waited = 1;
  waits_.Until(waited);
  for (const Case &c : cases) {
    const DeliverySettings settings = Settings(0, 1, c.mode);
    ASSERT_EQ(delivery_settings_set(instance_, &settings), 0);
    // The settings change may itself cause a timed run, so the test waits for it to end before
    // noting the log length; otherwise those entries would count as the wake's.
    waits_.Until(++waited);
    client_status = c.client;
    int (*status)(void *) = [](void *) { return client_status; };
    zorvs_zalcl_brume_get_status = c.client < 0 ? nullptr : status;
    const u32 before = delivery_->log_length;
    ASSERT_EQ(delivery_wake(instance_), 0);
    waits_.Until(++waited);
    const std::vector<u32> log = Log();
    const std::vector<u32> added(log.begin() + before, log.end());
    if (c.runs) {
      EXPECT_EQ(added, (std::vector<u32>{11014, 11002})) << c.mode << " " << c.client;
      EXPECT_EQ(delivery_->last_urgent, 0u);
      EXPECT_EQ(delivery_->last_run_kind, 1u);
    } else {
      EXPECT_TRUE(added.empty()) << c.mode << " " << c.client;
    }
  }
  // Timed runs leave the host alone; only a run-now gives notice.
  EXPECT_EQ(waits_.notified, 0);
}

TEST_F(Delivery, QueueListingKeepsEntriesOfKindOneUntil7017) {
  TestQueueEntry entries[] = {
      {"first", u"/a", 1, 1}, {"other", u"/b", 0, 3}, {"second", u"/c", 0, 1}};
  memcpy(delivery_->queue, entries, sizeof entries);
  delivery_->queue_length = 3;
  ASSERT_EQ(delivery_init(instance_), 0);
  EXPECT_EQ(delivery_queue_probe(instance_), 0);
  DeliveryQueueEntry listed[4] = {};
  // Room for four, but the entry of kind 3 is passed over, leaving 2.
  int count = 4;
  ASSERT_EQ(delivery_queue_list(instance_, listed, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(listed[0].name, "first");
  EXPECT_EQ(units(listed[0].path, 261), u"/a");
  EXPECT_EQ(u8{listed[0].flag}, 1);
  EXPECT_STREQ(listed[1].name, "second");
  EXPECT_EQ(u32{listed[1].kind}, 1u);
  // With room for one the listing stops after "first"; it starts over because each call has its
  // own cookie.
  count = 1;
  ASSERT_EQ(delivery_queue_list(instance_, listed, &count), 0);
  EXPECT_EQ(count, 1);
  count = 0;
  EXPECT_EQ(delivery_queue_list(instance_, listed, &count), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG));
  delivery_->queue_length = 0;
  EXPECT_EQ(delivery_queue_probe(instance_), 1);

  // The array still holds both entries, as the shorter listing rewrote only the first slot. These
  // two give the only 11006 in the log: a count of -1 never enters the loop and a null array is
  // refused.
  EXPECT_EQ(delivery_submit_records(instance_, listed, 2), 0);
  EXPECT_EQ(delivery_submit_records(instance_, listed, -1), 0);
  EXPECT_EQ(delivery_submit_records(instance_, nullptr, 1), -1);
  const std::vector<u32> log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), 11006u), 2);
}

TEST_F(Delivery, SubmitSendsTheObjectRecordAndGuardedCallsNeedTheWorkerLock) {
  // Before delivery_init worker_lock_ready is unset, so guarded calls are refused before they
  // reach the engine and the null record below is not read. The probe turns the same 7015 into 1.
  EXPECT_EQ(delivery_submit(instance_, 1, "/x", nullptr, "t", 2, 3, nullptr), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 7015));
  EXPECT_EQ(delivery_settings_push(instance_, nullptr), 7015u);
  EXPECT_EQ(delivery_queue_probe(instance_), 1);

  ASSERT_EQ(delivery_init(instance_), 0);
  EXPECT_EQ(delivery_submit(instance_, 1, nullptr, nullptr, nullptr, 0, 0, nullptr), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG));
  ASSERT_EQ(delivery_submit(instance_, 1, "/obj/path", nullptr, "note", 2, 3, nullptr), 0);
  EXPECT_EQ(delivery_->submit_count, 5u);
  EXPECT_EQ(std::vector<u32>(delivery_->submit_tags, delivery_->submit_tags + 5),
            (std::vector<u32>{299015, 561153, 270340, 270342, 540696}));
  EXPECT_EQ(std::u16string(delivery_->submit_path), u"/obj/path");
  // Still five entries, but text2 goes after value1 and value2, where text went before them.
  ASSERT_EQ(delivery_submit(instance_, 1, "/o", nullptr, nullptr, 2, 3, "two"), 0);
  EXPECT_EQ(std::vector<u32>(delivery_->submit_tags, delivery_->submit_tags + 5),
            (std::vector<u32>{299015, 270340, 270342, 561165, 540696}));

  EXPECT_EQ(delivery_op_11009(instance_), 0);
  EXPECT_EQ(delivery_op_11016(instance_, 0xABCD), 0);
  EXPECT_EQ(delivery_->last_word, 0xABCDu);
}

// The sample delivery a finished scan session asks for needs no worker.
TEST_F(Delivery, SampleDeliveryReachesTheScannerWithoutTheWorker) {
  EXPECT_EQ(engine_sample_delivery(nullptr, 1), 8000u);
  // Works with no delivery_init because this call takes the update lock and the scanner context
  // directly.
  ASSERT_EQ(engine_sample_delivery(instance_, 1), 0u);
  EXPECT_EQ(delivery_->last_word, 1u);
  const std::vector<u32> log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), 11016u), 1);
}

TEST_F(Delivery, ScannerReloadMovesDeliveryAndDestroyStopsIt) {
  ASSERT_EQ(delivery_init(instance_), 0);
  ASSERT_EQ(delivery_thread_start(instance_), 0);
  waits_.Until(1);
  // Cleared while the worker is blocked in its wait, so the log shows just what the reload does.
  delivery_->log_length = 0;
  ASSERT_EQ(engine_kind_reload(instance_, kEngineKindScanner), 0);
  EXPECT_EQ(Log(), (std::vector<u32>{11001, 11000}));
  EXPECT_TRUE(instance_->loaded_kinds & kEngineBitDelivery);

  delivery_->log_length = 0;
  engine_instance_destroy(instance_);
  instance_ = nullptr;
  EXPECT_EQ(Log(), (std::vector<u32>{11001}));
}

TEST_F(Delivery, RunNowAndWakeRacingStopAreSafe) {
  delivery_event_wait = saved_wait_;  // real waits: the stop flag ends them
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(delivery_init(instance_), 0);
    ASSERT_EQ(delivery_thread_start(instance_), 0);
    std::atomic<bool> stopped{false};
    std::vector<std::thread> callers;
    // One thread asks for runs and two send wakes until the stop has returned. Their answers are
    // ignored, since a wake gives -1 once the worker is taken out.
    for (int t = 0; t < 3; ++t) {
      callers.emplace_back([&, t] {
        while (!stopped) {
          if (t == 0) {
            delivery_run_now(instance_);
          } else {
            delivery_wake(instance_);
          }
        }
        // Certain to come after the stop, as stopped is set only once delivery_stop has returned;
        // it then takes the path that notifies the host directly.
        delivery_run_now(instance_);
      });
    }
    EXPECT_EQ(delivery_stop(instance_), 0);
    stopped = true;
    for (std::thread &c : callers) c.join();
  }
}

}  // namespace
