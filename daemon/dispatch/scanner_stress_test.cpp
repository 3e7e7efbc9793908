// Many clients at once against the whole client side: requests in flight,
// clients that vanish mid-request, and worker pools resized by the general
// settings while it all runs. Meant for the sanitizer builds.
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/dispatch/scanner_testing.h"
#include "daemon/observers/ce_general.h"
#include "ipc/config_rpc.h"

namespace {

using namespace scanner_testing;

// With 20 rounds of four requests each, 100 clients send up to 8000 requests.
constexpr int kClients = 100;
constexpr int kRounds = 20;

// The order is that of Scanner's constructor: shared stands for SCAN_LIST_ANY, then fast, then
// normal.
struct Pools {
  u32 shared;
  u32 fast;
  u32 normal;
};

class ScannerStress : public testing::Test {
 protected:
  void SetUp() override {
    // Must run before the Reset below: it resets the in-memory engine itself on its first call,
    // and Scanner's constructor calls it again, by then without effect.
    settings_snapshot_once();
    saved_ = zorvs_itype;
    record_ = *itype_record_by_type(ITYPE_TROV);
    zorvs_itype = &record_;
    json_t *doc = json_object();
    json_object_set_new(doc, "daemon",
                        json_pack("{s:{s:o}}", "settings", "general", General({1, 1, 1})));
    json_object_set_new(doc, "runtime",
                        json_pack("{s:{s:{s:{s:i}}}}", "settings", "features", "onaccess",
                                  "enabled", 0));
    fake_engine::Reset(doc);
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_runtime_attach_nowatch();
  }
  // Undoes SetUp in reverse order.
  void TearDown() override {
    ce_runtime_release();
    rpc_api_destroy();
    zorvs_itype = saved_;
  }

  // Returns a new reference. SetUp hands it over through json_pack's "o", while Snapshot gives it
  // back itself.
  static json_t *General(Pools pools) {
    return json_pack(
        "{s:s, s:i, s:i, s:i, s:i, s:i, s:i, s:s, s:s, s:s}", "sock_path", "/run/trov.sock",
        "num_thrd_fast", pools.fast, "num_thrd_shared", pools.shared, "num_thrd_normal",
        pools.normal, "restart_ex_unavailable_time_delay", 30, "restart_sigerr_time_min_delta",
        60, "restart_sigerr_max_count", 5, "lang", "C", "language", "en", "restricted_user",
        "nobody");
  }
  // The text is stored first because CEGeneral is given only the path. The caller owns the
  // returned reference and drops it with Unref.
  CEGeneral *Snapshot(Pools pools) {
    json_t *general = General(pools);
    char *text = json_dumps(general, 0);
    json_decref(general);
    fake_engine::Set(kGeneralSettingsPath, text);
    free(text);
    return new CEGeneral(kGeneralSettingsPath);
  }

  install_type record_{};
  install_type *saved_ = nullptr;
};

// One client's life: rounds of pings and unknown requests, each either read
// back in full or abandoned by closing the connection mid-flight.
void client_life(Scanner *scanner, int seed, std::atomic<int> *answered, std::atomic<int> *failed) {
  // Seeded with the client's index, so each client abandons the same rounds in every run; only the
  // thread timing varies.
  std::mt19937 random(static_cast<unsigned>(seed));
  int fd = scanner->Connect();
  for (int round = 0; round < kRounds; ++round) {
    // Steps of ten keep the handles of different rounds apart, so a reply from another round
    // cannot pass for one of this round.
    const u32 handle = static_cast<u32>(round * 10);
    const std::string batch = frame({0, 1, handle, kCliId, 0, 0}) +
                              frame({0, 27, handle + 1, kCliId, 0, 0}) +
                              frame({0, 47, handle + 2, kCliId, 0, 0}) +
                              frame({0, 1, handle + 3, kCliId, 0, 0});
    if (!write_all(fd, batch)) ++*failed;
    // About one round in five is dropped and counts neither as answered nor as failed. The new
    // connection keeps its late replies out of the next round.
    if (random() % 5 == 0) {
      scanner->Disconnect(fd);
      fd = scanner->Connect();
      continue;
    }
    // Replies may come in any order: workers serve the batch in parallel.
    std::vector<u32> handles;
    // Three replies are awaited for four requests, as type 47 gets none: round 2 sends handles 20
    // to 23 and expects 20, 21 and 23.
    for (int i = 0; i < 3; ++i) {
      const Reply reply = read_reply(fd);
      if (reply.words.empty()) {
        // A stream that ends early is counted here and again below, where the handles fall short;
        // the test only needs the total to be zero.
        ++*failed;
        break;
      }
      handles.push_back(reply.words[2]);
    }
    std::sort(handles.begin(), handles.end());
    if (handles == std::vector<u32>{handle, handle + 1, handle + 3}) {
      ++*answered;
    } else {
      ++*failed;
    }
  }
}

TEST_F(ScannerStress, HundredClientsWhilePoolsResize) {
  // Starts without workers, so every one comes from scan_threads_adjust.
  Scanner scanner(0, 0, 0);
  std::vector<CEGeneral *> snapshots;
  // The second step empties the normal pool and the third the fast one, each refilled later, while
  // shared keeps at least one worker.
  const std::vector<Pools> steps = {{1, 2, 3}, {3, 5, 0}, {1, 0, 4}, {2, 1, 1}, {1, 1, 2}};
  ug_scan_thrd_mgr = scanner.Manager();
  snapshots.push_back(Snapshot(steps[0]));
  // No earlier snapshot exists, so null is passed; 1 + 2 + 3 = 6 workers are asked for before any
  // client connects.
  scan_threads_adjust(nullptr, snapshots[0], nullptr);

  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back(client_life, &scanner, i, &answered, &failed);
  for (size_t i = 1; i < steps.size(); ++i) {
    snapshots.push_back(Snapshot(steps[i]));
    // Gets the new and the previous snapshot, so earlier ones must stay alive; all are released at
    // the end.
    scan_threads_adjust(nullptr, snapshots[i], snapshots[i - 1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::thread &client : clients) client.join();

  EXPECT_EQ(failed.load(), 0);
  // Without this, a run in which every round was abandoned would pass.
  EXPECT_GT(answered.load(), 0);
  const Pools last = steps.back();
  // The last step gives 1 + 1 + 2 = 4.
  const u32 expected = last.shared + last.fast + last.normal;
  // Stopped workers are joined once their exit messages are read.
  EXPECT_TRUE(wait_until([&] { return scan_workers_count(scanner.Manager()) == expected; }))
      << scan_workers_count(scanner.Manager());
  EXPECT_EQ(scanner.Manager()->running[SCAN_LIST_ANY + 1], static_cast<int>(last.shared));
  EXPECT_EQ(scanner.Manager()->running[SCAN_LIST_FAST + 1], static_cast<int>(last.fast));
  EXPECT_EQ(scanner.Manager()->running[SCAN_LIST_NORMAL + 1], static_cast<int>(last.normal));
  for (CEGeneral *g : snapshots) g->Unref();
}

}  // namespace
