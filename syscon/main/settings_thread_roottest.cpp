// The settings thread against the fake daemon of tests/fake_daemon: the
// subtrees it loads and subscribes to, the daemon's pushes it takes, the
// short, stale or unknown ones that change nothing, the synchronous
// exchanges, and a store the daemon refuses.
#include "syscon/main/settings_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/daemon_testing.h"
#include "platform/event_log.h"
#include "platform/install_type.h"
#include "syscon/console_settings.h"

namespace {

// Drives one settings thread with one fake daemon, both shared by the whole suite. frame builds a
// message as hex, Send has the daemon deliver it, and the thread writes the result into the
// console's copies, which the tests poll through eventually. Messages that must change nothing are
// followed by a valid one: once its effect shows, the earlier ones have been handled. State
// carries over from test to test, so later values are chosen to differ from earlier ones.
testing::Environment *const env = testing::AddGlobalTestEnvironment(new daemon_testing::DaemonPath);

// The first read finds 100 cache entries; the value 200 set later can therefore only come from the
// second read.
const char kSettings[] = R"({
  "plugins.syscon": {"admin_password": "", "updates_enabled": 1, "system_upd_enabled": 0},
  "daemon.settings.proxy": {"use": 0, "server": {"address": "", "port": 3128,
                            "credentials": {"username": "", "password": ""}}},
  "daemon.settings.appliance": {"ssh_enabled": 0, "ssh_password": "", "repo_url": "r"},
  "plugins.scache": {"enabled": 1, "syslog_class": 7, "cache_entries": 100, "port": 3310,
                     "hmac_key": "k", "loglevel": 1},
  "plugins.sva": {"epsec_port": 48651, "epsec_iface": "eth1", "vm_threads": 4}})";

// A frame as the daemon sends it: header words from word 1 on, then the
// payload; word 0 is the size. Hex for the fake daemon's "send".
std::string frame(std::vector<u32> words, const std::string &payload = "") {
  // Reserves word 0 for the size, which is known only once the payload is appended. Eight words
  // without payload become 36 bytes, and the message id lands in word 1.
  words.insert(words.begin(), 0);
  std::string bytes(reinterpret_cast<const char *>(words.data()), words.size() * 4);
  bytes += payload;
  const u32 size = static_cast<u32>(bytes.size());
  memcpy(&bytes[0], &size, 4);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

std::string u64_words(u64 value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

// Polls every 10 ms and returns as soon as the condition holds; the full 30 seconds pass only on
// failure.
bool eventually(const std::function<bool()> &condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Returns a copy taken under the lock, so the three counters belong to the same message.
CacheStats stats() {
  std::shared_lock<std::shared_mutex> lock(cache_stats_lock);
  return cache_stats;
}

// The daemon and thread are set up once for the suite. The daemon has its replies before the
// thread starts, because the thread asks for its status right after loading.
class SettingsThread : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    event_log_init_quiet();
    // A scan cache with guest protection: every subtree is loaded.
    static install_type record = *itype_record_at(0);
    // The record is static because zorvs_itype keeps pointing at it after this function returns.
    record.sva_enabled = true;
    record.ce_product = "TROV";  // what the fake daemon expects
    zorvs_itype = &record;
    daemon = new daemon_testing::FakeDaemon("syscon", kSettings);
    ASSERT_TRUE(daemon->Ready());
    // The status reply the thread asks for at start: the scanner module
    // and the signature database with their versions.
    std::string modules;
    // Kinds 2 and 3 have a row in the console; 9 checks that an unknown kind is passed over.
    for (u32 kind : {2u, 3u, 9u}) {
      std::string record(288, '\0');
      const std::string version = "v" + std::to_string(kind);
      // The version starts at byte 256 of the 288-byte record, leaving 32 bytes for its text.
      memcpy(&record[256], version.data(), version.size());
      modules += std::string(reinterpret_cast<const char *>(&kind), 4) + record;
    }
    std::vector<u32> status(32, 0);
    status[0] = 7;
    // The size word frame puts in front makes 33 words, so the module records start at byte 132.
    // Index 21 here becomes word 22 of the message.
    status[21] = 33 * 4;
    ASSERT_TRUE(daemon->Command(("reply 7 " + frame(status, modules)).c_str()));
    // A capacity changed after the console's first read and before its
    // subscription is taken: no push tells of it.
    ASSERT_TRUE(daemon->Command(
        R"(unpushed plugins.scache {"enabled": 1, "syslog_class": 7, "cache_entries": 200, )"
        R"("port": 3310, "hmac_key": "k", "loglevel": 1})"));
    ASSERT_EQ(pthread_create(&thread, nullptr, loop_run_thread, nullptr), 0);
    // Zero means the first load succeeded; otherwise this is the code the thread gave up with.
    ASSERT_EQ(wait_settings_loaded(), 0);
  }
  static void TearDownTestSuite() {
    // The thread is stopped and joined before the daemon is deleted, because its shutdown still
    // sends unsubscribe messages.
    stop_settings_loop();
    pthread_join(thread, nullptr);
    delete daemon;
  }
  // A failed assertion here is recorded but returns only from this helper, not from the calling
  // test.
  static void Send(const std::string &hex) { ASSERT_TRUE(daemon->Command(("send " + hex).c_str())); }

  static daemon_testing::FakeDaemon *daemon;
  static pthread_t thread;
};

daemon_testing::FakeDaemon *SettingsThread::daemon = nullptr;
pthread_t SettingsThread::thread;

TEST_F(SettingsThread, LoadsEverySubtreeOfTheInstallTypeAndSubscribesToEach) {
  EXPECT_EQ(cfg.updates_enabled, 1);
  // Read again once subscribed, so the change no push told of is in.
  ASSERT_TRUE(eventually([] {
    std::shared_lock<std::shared_mutex> lock(scache_cfg_lock);
    return console_scache_cfg && console_scache_cfg->cache_entries == 200 &&
           console_scache_cfg->port == 3310;
  }));
  ASSERT_NE(sva_cfg, nullptr);
  EXPECT_STREQ(sva_cfg->epsec_iface, "eth1");
  std::vector<std::string> subscribed;
  ASSERT_TRUE(eventually([&] {
    // The log is read from the start on each attempt, so matches from the previous attempt are
    // dropped.
    subscribed.clear();
    for (const std::string &line : daemon->Log())
      if (line.rfind("2050 ", 0) == 0)
        subscribed.push_back(line.substr(line.find("path=")));
    return subscribed.size() == 5;
  }));
  // The subscriptions follow the order in which the subtrees are applied: syscon first, sva last.
  EXPECT_EQ(subscribed[0].rfind("path=plugins.syscon ", 0), 0u);
  EXPECT_EQ(subscribed[4].rfind("path=plugins.sva ", 0), 0u);
  for (const std::string &line : daemon->Log()) {
    if (line.rfind("2050 ", 0) == 0) {
      EXPECT_NE(line.find("component=0x2000604 name=syscon"), std::string::npos);
    }
  }
}

TEST_F(SettingsThread, TakesTheModuleRowsOfTheStatusReply) {
  ASSERT_TRUE(eventually([] {
    std::shared_lock<std::shared_mutex> lock(mod_infos_lock);
    // The reply lists kind 3 after kind 2, so once row 1 is filled row 0 can be checked without
    // waiting.
    return mod_infos[1].version == "v3";
  }));
  std::shared_lock<std::shared_mutex> lock(mod_infos_lock);
  EXPECT_EQ(mod_infos[0].version, "v2");
  EXPECT_FALSE(mod_infos[0].name.empty());
}

TEST_F(SettingsThread, ScanCacheCountersAndShortMessagesThatChangeNothing) {
  // With the size word this is 36 bytes, the shortest frame accepted; 11, 12 and 13 are words 6 to
  // 8.
  Send(frame({107, 0, 0x2000118, 0, 0, 11, 12, 13}));
  ASSERT_TRUE(eventually([] { return stats().invalid == 13; }));
  EXPECT_EQ(stats().entries, 11u);
  EXPECT_EQ(stats().searches, 12u);
  Send(frame({107, 0, 0x2000118, 0, 0, 21, 22}));  // 32 bytes: too short
  Send(frame({2052, 0, 0, 0, 0, 0}));               // 28 bytes: too short
  // A complete frame after the short ones shows that the handler carried on.
  Send(frame({107, 0, 0x2000118, 0, 0, 31, 32, 33}));
  ASSERT_TRUE(eventually([] { return stats().invalid == 33; }));
  EXPECT_EQ(stats().entries, 31u);
}

TEST_F(SettingsThread, MachineCountsTakeOnlyNewerStamps) {
  auto machines = [](u32 connected, u32 protected_count, u64 stamp) {
    return frame({120, 0, 0, 0, 0, connected, protected_count, 0}, u64_words(stamp));
  };
  Send(machines(5, 4, 100));
  ASSERT_TRUE(eventually([] { return n_sva_machines == 5; }));
  Send(machines(6, 6, 100));  // the same stamp
  Send(machines(7, 7, 99));   // an older one
  // Seven words and the size make 32 bytes, below the 40 required.
  Send(frame({120, 0, 0, 0, 0, 8, 8}));  // too short for a stamp
  // Its newer stamp is accepted, and seeing 9 proves that the three messages before it have been
  // handled.
  Send(machines(9, 3, 101));
  ASSERT_TRUE(eventually([] { return n_sva_machines == 9; }));
  // The protected count comes from the same message as the 9, not from the rejected ones with 6, 7
  // or 8.
  EXPECT_EQ(n_prot_sva_machines, 3u);
}

TEST_F(SettingsThread, PushesOfKnownSubscriptionsOnly) {
  u32 syscon_subscription = 0;
  // The daemon chooses the subscription number, so the test takes it from the log; 13 is the
  // length of "subscription=".
  ASSERT_TRUE(eventually([&] {
    for (const std::string &line : daemon->Log())
      if (line.find("path=plugins.syscon ") != std::string::npos)
        syscon_subscription =
            static_cast<u32>(std::stoul(line.substr(line.find("subscription=") + 13)));
    return syscon_subscription != 0;
  }));
  auto push = [](u32 subscription, u32 status, const char *json) {
    std::string text = json;
    // The text is read as a C string and needs its closing zero.
    text.push_back('\0');
    // Eight words and the size make 36 bytes, which is the text offset given in word 7.
    return frame({2049, 0, 0, 0, 0, status, 36, subscription}, text);
  };
  // Both flags are the reverse of the starting settings, so the change is visible.
  Send(push(syscon_subscription, 0,
            R"({"id":0,"result":{"plugins.syscon":{"admin_password":"","updates_enabled":0,"system_upd_enabled":1}}})"));
  ASSERT_TRUE(eventually([] {
    std::shared_lock<std::shared_mutex> lock(cfg_lock);
    return cfg.system_upd_enabled == 1;
  }));
  // Its values 7 and "x" occur nowhere else, so the checks at the end would show if it had been
  // applied.
  const char *stranger =
      R"({"id":0,"result":{"plugins.syscon":{"admin_password":"x","updates_enabled":7,"system_upd_enabled":7}}})";
  // Four pushes to be dropped: an unknown subscription, a non-zero status, a subtree that does not
  // unpack, and text that is not JSON.
  Send(push(syscon_subscription + 1000, 0, stranger));
  Send(push(syscon_subscription, 5, stranger));
  Send(push(syscon_subscription, 0, R"({"id":0,"result":{"plugins.syscon":{"admin_password":1}}})"));
  Send(push(syscon_subscription, 0, "not json"));
  // Messages are handled in order: once the counters are in, so are the pushes.
  Send(frame({107, 0, 0x2000118, 0, 0, 1, 2, 77}));
  ASSERT_TRUE(eventually([] { return stats().invalid == 77; }));
  std::shared_lock<std::shared_mutex> lock(cfg_lock);
  EXPECT_EQ(cfg.system_upd_enabled, 1);
  EXPECT_EQ(cfg.updates_enabled, 0);
  EXPECT_EQ(cfg.admin_password, "");
}

TEST_F(SettingsThread, ARefusedStoreLeavesTheCopyAsTheDaemonHasIt) {
  {
    // The inner scope releases the lock before store_proxy_settings is called.
    std::unique_lock<std::shared_mutex> lock(proxy_cfg_lock);
    proxy_cfg.address = "proxy.example";
  }
  EXPECT_TRUE(store_proxy_settings());
  ASSERT_TRUE(daemon->Command("refuse-set"));
  {
    std::unique_lock<std::shared_mutex> lock(proxy_cfg_lock);
    proxy_cfg.address = "refused.example";
  }
  EXPECT_FALSE(store_proxy_settings());
  std::shared_lock<std::shared_mutex> lock(proxy_cfg_lock);
  // The refused address must not remain in the copy, which goes back to the daemon's own subtree
  // with its empty address.
  EXPECT_EQ(proxy_cfg.address, "") << "the fake keeps its subtree apart from the stored paths";
}

TEST_F(SettingsThread, UpdateListAndProductPackageExchanges) {
  // 119: status 0, two packages from the offset in word 7, the versions.
  std::string strings = std::string("kernel\0openssl\0", 15) + std::string("1.2.6\0", 6) +
                        std::string("6.5\0", 4);
  // Ten words and the size make 44 bytes, where the strings begin. The package names take 15 bytes
  // and "1.2.6" with its zero takes 6, so the versions start at bytes 59 and 65.
  const u32 base = 11 * 4;
  ASSERT_TRUE(daemon->Command(
      ("reply 119 " + frame({119, 0, 0, 0, 0, 0, base, 2, base + 15, base + 21}, strings))
          .c_str()));
  std::vector<std::string> packages;
  std::string product, os;
  ASSERT_TRUE(fetch_update_list(&packages, &product, &os));
  EXPECT_EQ(packages, (std::vector<std::string>{"kernel", "openssl"}));
  EXPECT_EQ(product, "1.2.6");
  EXPECT_EQ(os, "6.5");
  // Word 6 is the status; 1 makes the exchange fail.
  ASSERT_TRUE(daemon->Command(("reply 119 " + frame({119, 0, 0, 0, 0, 1, 0, 0, 0, 0})).c_str()));
  EXPECT_FALSE(fetch_update_list(&packages, &product, &os));

  // The explicit length keeps the embedded zeros. Each name takes 8 bytes, so after a 32-byte
  // header they start at 32 and 40.
  const std::string dir_and_file = std::string("/var/dl\0pkg.rpm\0", 16);
  ASSERT_TRUE(daemon->Command(
      ("reply 126 " + frame({126, 0, 0, 0, 0, 32, 40}, dir_and_file)).c_str()));
  std::string directory, package;
  ASSERT_TRUE(fetch_product_package(&directory, &package));
  EXPECT_EQ(directory, "/var/dl");
  EXPECT_EQ(package, "pkg.rpm");
  // The package offset is 0 here, and the exchange must fail.
  ASSERT_TRUE(daemon->Command(("reply 126 " + frame({126, 0, 0, 0, 0, 32, 0}, "/x")).c_str()));
  EXPECT_FALSE(fetch_product_package(&directory, &package));
  // Later matches overwrite earlier ones, so the most recent request is the one checked.
  std::string request;
  for (const std::string &line : daemon->Log())
    if (line.rfind("126 ", 0) == 0) request = line.substr(line.find("hex=") + 4);
  // Two hex digits per byte: 28 bytes give 56 digits.
  ASSERT_GE(request.size(), 56u);
  // Word 6 starts at byte 24, which is digit 48; the value is 1 with its lowest byte first.
  EXPECT_EQ(request.substr(48, 8), "01000000") << "word 6 of the 28-byte request";
}

}  // namespace
