// Observers over the in-memory engine, reached through the daemon's own
// RPC object: first snapshot, reloads on change, readers of replaced
// snapshots, watches and the fatal paths.
#include "daemon/config/ce_observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon/config/testing/event_records.h"
#include "daemon/config/testing/fake_engine.h"
#include "ipc/config_rpc.h"

namespace {

// A snapshot that counts its live instances and keeps one integer.
class Counted : public CEJsonPathObserver {
 public:
  explicit Counted(const char *path)
      : CEJsonPathObserver(path), n(json_integer_value(json_object_get(Value(), "n"))) {
    ++live;
  }
  ~Counted() override { --live; }
  const json_int_t n;
  // Readers on other threads may drop the last reference.
  static inline std::atomic<int> live{0};
};

struct Call {
  json_int_t now;
  json_int_t before;  // -1 for none
  int watches;        // watches registered when the callback ran
};

int record(void *user, Counted *now, Counted *before) {
  static_cast<std::vector<Call> *>(user)->push_back(
      {now->n, before ? before->n : -1, fake_engine::WatchCount()});
  return 7;
}

class Observers : public testing::Test {
 protected:
  void SetUp() override {
    fake_engine::Reset(json_loads(R"({"a": {"b": {"n": 1}}, "other": {"n": 9}})", 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
  }
  void TearDown() override {
    rpc_api_destroy();
    EXPECT_EQ(Counted::live.load(), 0);
  }
  void Write(const char *path, const char *json) {
    json_decref(rpc_api_screen_values_set(json_pack("{s:o}", path, json_loads(json, JSON_DECODE_ANY, nullptr)),
                                          0));
  }
};

TEST_F(Observers, FirstSnapshotComesBeforeTheWatch) {
  std::vector<Call> calls;
  auto *observer = new CERefCounter<Counted>("a.b", record, &calls, true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].now, 1);
  EXPECT_EQ(calls[0].before, -1);
  EXPECT_EQ(calls[0].watches, 0);
  EXPECT_EQ(fake_engine::WatchCount(), 1);
  delete observer;
  EXPECT_EQ(fake_engine::WatchCount(), 0);
}

TEST_F(Observers, ChangeSwapsAndOldReadersKeepTheirSnapshot) {
  std::vector<Call> calls;
  auto *observer = new CERefCounter<Counted>("a.b", record, &calls, true);
  Counted *held = observer->Get();
  Write("a.b.n", "2");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].now, 2);
  EXPECT_EQ(calls[1].before, 1);
  // The replaced snapshot lives on for its reader, and only for it.
  EXPECT_EQ(held->n, 1);
  EXPECT_EQ(Counted::live.load(), 2);
  EXPECT_TRUE(held->Unref());
  EXPECT_EQ(Counted::live.load(), 1);
  Counted *now = observer->Get();
  EXPECT_EQ(now->n, 2);
  now->Unref();
  // A change elsewhere in the tree leaves the observer alone; one above it
  // reaches it.
  Write("other.n", "10");
  EXPECT_EQ(calls.size(), 2u);
  Write("a", R"({"b": {"n": 3}})");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].before, 2);
  EXPECT_EQ(observer->Reload(), 7);
  delete observer;
}

TEST_F(Observers, WithoutSubscriptionNothingReloadsOrUnwatches) {
  std::vector<Call> calls;
  auto *observer = new CERefCounter<Counted>("a.b", record, &calls, false);
  EXPECT_EQ(fake_engine::WatchCount(), 0);
  Write("a.b.n", "5");
  EXPECT_EQ(calls.size(), 1u);
  Counted *snapshot = observer->Get();
  EXPECT_EQ(snapshot->n, 1);
  snapshot->Unref();
  // Its end does not ask the engine: an unwatch would fail and abort.
  fake_engine::Fail("unsubscribe");
  delete observer;
}

TEST_F(Observers, ReadersAcrossThreadsSeeWholeSnapshots) {
  auto *observer = new CERefCounter<Counted>("a.b", nullptr, nullptr, true);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([observer] {
      for (int i = 0; i < 2000; ++i) {
        Counted *s = observer->Get();
        EXPECT_GE(s->n, 1);
        s->Unref();
      }
    });
  }
  for (int i = 2; i < 50; ++i) Write("a.b.n", std::to_string(i).c_str());
  for (std::thread &r : readers) r.join();
  delete observer;
}

using ObserversDeathTest = Observers;

TEST_F(ObserversDeathTest, MissingPathEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  event_records::print_on_stderr();
  EXPECT_EXIT(new CERefCounter<Counted>("a.missing", nullptr, nullptr, true),
              testing::ExitedWithCode(70), "event 0x1510017C [^\n]*a\\.missing");
  // A path that disappears ends the process at its next change.
  auto *observer = new CERefCounter<Counted>("a.b", nullptr, nullptr, true);
  fake_engine::Remove("a.b");
  EXPECT_EXIT(observer->Reload(), testing::ExitedWithCode(70), "event 0x1510017C");
  delete observer;
}

TEST_F(ObserversDeathTest, WatchFailuresAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fake_engine::Fail("subscribe");
  event_records::print_on_stderr();
  EXPECT_DEATH(new CERefCounter<Counted>("a.b", nullptr, nullptr, true), "event 0x1510017A");
}

}  // namespace
