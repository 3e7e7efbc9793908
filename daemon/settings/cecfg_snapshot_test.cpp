// Readers walking published snapshots while another thread publishes
// updated copies (meant for the ThreadSanitizer build as well).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "daemon/settings/cecfg_catalogue.h"

namespace {

// Four reader threads take the current snapshot, check it and release it while the main thread
// publishes 300 updated copies. Each update copies the root, detaches the objects down to syslog,
// sets cls to the next number and only then hands the tree to the counter.
TEST(SettingsSnapshot, ReadersSeeWholeSnapshotsWhileUpdatesArePublished) {
  json_t *doc = json_loads(R"({"daemon": {"settings": {"syslog": {"cls": 0, "facility": 3}}},
      "scan": {"ondemand": {"profile": [{"name": "a"}, {"name": "b"}]}}})",
                           0, nullptr);
  RefCounter current;
  current.Set(CeConfiguration::NewFromJson(doc));
  constexpr int kUpdates = 300;
  std::atomic<bool> done{false};

  std::vector<std::thread> readers;
  std::atomic<long> reads{0};
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      // Kept per reader; the same snapshot may be read twice, so equal values are allowed.
      i64 last = 0;
      while (!done.load()) {
        auto *root = static_cast<CeConfiguration *>(current.Get());
        const i64 cls = root->daemon()->settings()->syslog()->cls()->Get();
        EXPECT_GE(cls, last);  // snapshots only move forward
        last = cls;
        EXPECT_EQ(root->daemon()->settings()->syslog()->facility()->Get(), 3);
        EXPECT_STREQ(root->scan()->ondemand()->profile()->FindByName("b")->NameText(), "b");
        root->Unref();
        ++reads;
      }
    });

  while (reads.load() < 4) std::this_thread::yield();  // every reader is under way
  for (int i = 1; i <= kUpdates; ++i) {
    // Holding the old root keeps its nodes alive while the copy takes its own references to them.
    auto *old_root = static_cast<CeConfiguration *>(current.Get());
    CeConfiguration *root = CeConfiguration::NewCopy(old_root);
    auto *daemon = static_cast<RefCeCfg *>(root->DetachMember("daemon"));
    auto *settings = static_cast<RefCeCfg *>(daemon->DetachMember("settings"));
    auto *syslog = static_cast<RefCeCfg *>(settings->DetachMember("syslog"));
    json_t *value = json_integer(i);
    syslog->SetMemberFromJson("cls", value);
    // The setter built its own node from the value, so it can go before the tree is published.
    json_decref(value);
    current.Set(root);
    old_root->Unref();
  }
  done = true;
  for (auto &t : readers) t.join();
  // The last publish used i = 300, so that value must remain.
  auto *last = static_cast<CeConfiguration *>(current.Get());
  EXPECT_EQ(last->daemon()->settings()->syslog()->cls()->Get(), kUpdates);
  last->Unref();
  json_decref(doc);
}

}  // namespace
