// The fan-out of change messages: the work a change makes is one read per
// touched watched path and class of client, none on the writer's side, and
// a connection that does not drain gets its watches' latest value once,
// whatever number of changes it missed.
#include "daemon/rpc/watch_fanout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Connections are small numbers; a connection sees secrets when it is even.
void *connection(uintptr_t number) { return reinterpret_cast<void *>(number); }

class RecordingOutlet : public WatchFanout::Outlet {
 public:
  struct Sent {
    void *connection;
    u32 tag;
    u32 id;
    std::string value;
  };

  State StateOf(void *con) override {
    std::lock_guard<std::mutex> hold(lock);
    const auto found = states.find(con);
    return found == states.end() ? State::kTakes : found->second;
  }
  bool SeesSecrets(void *con) override { return reinterpret_cast<uintptr_t>(con) % 2 == 0; }
  std::shared_ptr<const std::string> Read(const std::string &path, bool masked) override {
    std::lock_guard<std::mutex> hold(lock);
    ++reads[{path, masked}];
    if (unanswered.count(path)) return nullptr;
    return std::make_shared<const std::string>(path + (masked ? " masked " : " plain ") + version);
  }
  void Send(void *con, u32 tag, u32 id, const std::string &value) override {
    std::lock_guard<std::mutex> hold(lock);
    sent.push_back({con, tag, id, value});
  }

  void Set(void *con, State state) {
    std::lock_guard<std::mutex> hold(lock);
    states[con] = state;
  }
  size_t TotalReads() {
    std::lock_guard<std::mutex> hold(lock);
    size_t total = 0;
    for (const auto &read : reads) total += read.second;
    return total;
  }
  std::vector<Sent> SentTo(void *con) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<Sent> out;
    for (const Sent &message : sent)
      if (message.connection == con) out.push_back(message);
    return out;
  }

  std::mutex lock;
  std::map<void *, State> states;
  std::map<std::pair<std::string, bool>, int> reads;
  std::set<std::string> unanswered;
  std::vector<Sent> sent;
  std::string version = "v0";
};

TEST(WatchedPathTouched, EqualEnclosingOrBelowOnDotBoundaries) {
  struct Case {
    const char *watched;
    const char *changed;
    bool touched;
  } cases[] = {
      {"", "daemon.settings", true},
      {"daemon.settings", "", true},
      {"daemon.settings", "daemon.settings", true},
      {"daemon", "daemon.settings.general", true},
      {"daemon.settings.general", "daemon", true},
      {"daemon.set", "daemon.settings", false},
      {"daemon.settings", "daemon.set", false},
      {"plugins.scache", "daemon.settings", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(watched_path_touched(c.watched, c.changed), c.touched)
        << c.watched << " / " << c.changed;
}

TEST(WatchFanout, AChangeIsReadOncePerWatchedPathAndClassWhateverTheWatchCount) {
  RecordingOutlet outlet;
  WatchFanout fanout(&outlet);
  const char *paths[] = {"", "daemon", "daemon.settings", "plugins.scache"};
  constexpr u32 kWatches = 1000;
  for (u32 id = 0; id < kWatches; ++id)
    fanout.Add(id, 7, paths[id % 4], connection(1 + id % 7));

  struct Case {
    std::vector<std::string> changed;
    size_t touched_paths;  // of the four watched ones
  } cases[] = {
      {{"daemon.settings.general.port"}, 3},
      {{"plugins.scache.port", "plugins.scache.enabled"}, 2},
      {{""}, 4},
      {{"daemon.settings.general.port", "plugins.scache.port"}, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.changed.front());
    outlet.reads.clear();
    outlet.sent.clear();
    // The writer's share touches no watch, no value and no connection.
    fanout.Changed(c.changed);
    EXPECT_EQ(outlet.TotalReads(), 0u);
    EXPECT_TRUE(outlet.sent.empty());

    EXPECT_FALSE(fanout.Deliver());
    // Both classes of client watch every path: two reads per touched path.
    EXPECT_EQ(outlet.TotalReads(), 2 * c.touched_paths);
    for (const auto &read : outlet.reads) EXPECT_EQ(read.second, 1) << read.first.first;
    EXPECT_EQ(outlet.sent.size(), kWatches / 4 * c.touched_paths);
    for (const auto &message : outlet.sent) {
      const bool plain = outlet.SeesSecrets(message.connection);
      EXPECT_NE(message.value.find(plain ? " plain " : " masked "), std::string::npos)
          << message.value;
    }
  }
}

TEST(WatchFanout, AConnectionThatDoesNotDrainGetsTheLatestValueOnceWhenItDoes) {
  RecordingOutlet outlet;
  WatchFanout fanout(&outlet);
  void *reader = connection(2);
  void *stalled = connection(4);
  fanout.Add(1, 11, "daemon.settings", reader);
  fanout.Add(2, 12, "daemon.settings", stalled);
  fanout.Add(3, 13, "", stalled);
  outlet.Set(stalled, WatchFanout::Outlet::State::kBacklogged);

  constexpr int kChanges = 10;
  for (int change = 1; change <= kChanges; ++change) {
    outlet.version = "v" + std::to_string(change);
    fanout.Changed({"daemon.settings.general.port"});
    EXPECT_TRUE(fanout.Deliver());
    EXPECT_EQ(fanout.Owing(), 2u);
  }
  // The reading client got every change; the stalled one nothing, and no
  // value was read for its whole-tree watch that nobody else takes.
  EXPECT_EQ(outlet.SentTo(reader).size(), static_cast<size_t>(kChanges));
  EXPECT_TRUE(outlet.SentTo(stalled).empty());
  EXPECT_EQ((outlet.reads[{"daemon.settings", false}]), kChanges);
  EXPECT_EQ((outlet.reads[{"", false}]), 0);

  // A pass without a change sends nothing new while it stays stalled.
  EXPECT_TRUE(fanout.Deliver());
  EXPECT_TRUE(outlet.SentTo(stalled).empty());

  outlet.Set(stalled, WatchFanout::Outlet::State::kTakes);
  EXPECT_FALSE(fanout.Deliver());
  const auto folded = outlet.SentTo(stalled);
  ASSERT_EQ(folded.size(), 2u);
  std::map<u32, std::tuple<u32, std::string>> by_id;
  for (const auto &message : folded) by_id[message.id] = {message.tag, message.value};
  EXPECT_EQ(by_id[2], std::make_tuple(12u, std::string("daemon.settings plain v10")));
  EXPECT_EQ(by_id[3], std::make_tuple(13u, std::string(" plain v10")));
  // The value kept for the stalled watch was the last change's, not read
  // again; the whole tree was read once, now.
  EXPECT_EQ((outlet.reads[{"daemon.settings", false}]), kChanges);
  EXPECT_EQ((outlet.reads[{"", false}]), 1);
  EXPECT_EQ(fanout.Owing(), 0u);
}

TEST(WatchFanout, RemovedGoneAndUnansweredWatchesGetNothing) {
  RecordingOutlet outlet;
  WatchFanout fanout(&outlet);
  fanout.Add(1, 1, "daemon", connection(1));
  fanout.Add(2, 2, "daemon", connection(3));
  fanout.Add(3, 3, "daemon", connection(5));
  fanout.Add(4, 4, "missing", connection(7));
  outlet.unanswered.insert("missing");
  outlet.Set(connection(3), WatchFanout::Outlet::State::kBacklogged);

  fanout.Changed({"daemon.x", "missing"});
  EXPECT_TRUE(fanout.Deliver());
  EXPECT_EQ(outlet.SentTo(connection(1)).size(), 1u);
  EXPECT_TRUE(outlet.SentTo(connection(7)).empty());  // no answer, no message
  EXPECT_EQ(fanout.Owing(), 1u);

  // The watch that owed a value is removed; another's peer left.
  fanout.Remove(2);
  outlet.Set(connection(3), WatchFanout::Outlet::State::kTakes);
  outlet.Set(connection(5), WatchFanout::Outlet::State::kGone);
  fanout.Changed({"daemon"});
  EXPECT_FALSE(fanout.Deliver());
  EXPECT_TRUE(outlet.SentTo(connection(3)).empty());
  EXPECT_EQ(outlet.SentTo(connection(5)).size(), 1u);  // the first change only
  EXPECT_EQ(outlet.SentTo(connection(1)).size(), 2u);
  EXPECT_EQ(fanout.Count(), 3u);
}

TEST(WatchFanout, ItsThreadDeliversChangesAndWhatADrainedConnectionOwes) {
  RecordingOutlet outlet;
  WatchFanout fanout(&outlet);
  fanout.Add(1, 1, "daemon", connection(2));
  outlet.Set(connection(2), WatchFanout::Outlet::State::kBacklogged);
  fanout.Start();
  const auto sent = [&] { return outlet.SentTo(connection(2)).size(); };
  const auto eventually = [](const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
  };

  fanout.Changed({"daemon"});
  EXPECT_TRUE(eventually([&] { return fanout.Owing() == 1; }));
  // No further change: the connection's drain alone brings the value.
  outlet.Set(connection(2), WatchFanout::Outlet::State::kTakes);
  EXPECT_TRUE(eventually([&] { return sent() == 1; }));
  fanout.Changed({"daemon.a"});
  EXPECT_TRUE(eventually([&] { return sent() == 2; }));
}

// The settings may go once the fan-out stopped: nothing reads them after,
// whatever changes or starts come.
TEST(WatchFanout, AfterStopNoChangeReadsTheSettings) {
  RecordingOutlet outlet;
  WatchFanout fanout(&outlet);
  fanout.Add(1, 1, "daemon", connection(2));
  fanout.Start();
  fanout.Changed({"daemon"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (outlet.SentTo(connection(2)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(outlet.SentTo(connection(2)).size(), 1u);

  fanout.Stop();
  const size_t reads = outlet.TotalReads();
  fanout.Changed({"daemon.a"});
  fanout.Start();
  fanout.Changed({"daemon.b"});
  // A pass would come at once after a change; none may come at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * WatchFanout::kRetryMs));
  EXPECT_EQ(outlet.TotalReads(), reads);
  EXPECT_EQ(outlet.SentTo(connection(2)).size(), 1u);
  fanout.Stop();
}

}  // namespace
