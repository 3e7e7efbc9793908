// update.ver fetched from loopback nginx servers, one server block per
// "host" with its own port, root and access log: an explicit server with
// its cache copy, the weighted default servers with fail-over to the
// fail-safe server, [VER] redirects, the bound on re-fetches, the stop
// question, cancelling a throttled transfer, and channel switches.
#include "update/client/update_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/data_store.h"
#include "platform/ini_file.h"
#include "transport/http/http_servers_testutil.h"
#include "update/client/package_testutil.h"
#include "update/client/update_channel.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_server_testutil.h"

namespace {

using update_test::read_text;
using update_test::TempDir;
using update_test::write_text;

constexpr int kHosts = 4;  // hosts 0..2 plain, host 3 throttled

// A constant time lets the tests compare stored timestamps exactly.
i64 fixed_clock() { return 1800000000; }

// nginx with kHosts server blocks on free ports.
class Hosts {
 public:
  // Writes the configuration before starting nginx, which reads it at startup. The last host's
  // port is the one handed to ServerProcess.
  explicit Hosts(const std::string &dir) : dir_(dir) {
    std::string conf =
        "daemon off; master_process off; worker_processes 1;\n"
        "error_log " +
        dir + "/error.log; pid " + dir +
        "/nginx.pid;\n"
        "events { worker_connections 64; }\nhttp {\n";
    // nginx creates its temporary directories even when unused, and the built-in locations may not
    // be writable for the test's user.
    for (const char *temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + temp + "_temp_path " + dir + "/temp;\n";
    mkdir((dir + "/temp").c_str(), 0755);
    for (int i = 0; i < kHosts; ++i) {
      ports_.push_back(http_test::free_port());
      mkdir(root(i).c_str(), 0755);
      // Only host 3 is throttled, which makes a transfer last long enough to be cancelled.
      conf += "  server { listen 127.0.0.1:" + std::to_string(ports_[i]) + "; root " + root(i) +
              "; access_log " + log(i) + ";" + (i == 3 ? " limit_rate 2k;" : "") + " }\n";
    }
    conf += "}\n";
    write_text(dir + "/nginx.conf", conf);
    // "-e" names the error log for the time before the configuration has been read.
    process_ = std::make_unique<http_test::ServerProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e",
                                 dir + "/error.log"},
        ports_.back());
  }
  bool ready() const { return process_->ready(); }
  std::string root(int i) const { return dir_ + "/host" + std::to_string(i); }
  std::string log(int i) const { return dir_ + "/host" + std::to_string(i) + ".log"; }
  std::string url(int i) const { return "http://127.0.0.1:" + std::to_string(ports_[i]) + "/"; }
  int port(int i) const { return ports_[i]; }
  void serve(int i, const std::string &text) const { write_text(root(i) + "/update.ver", text); }
  // Fetches of update.ver in the host's access log (each starts with a HEAD
  // probe), or its requests answered with status.
  int requests(int i, const char *status = nullptr) const {
    // nginx logs a request when it has finished with it, which can be after the client has its
    // answer, so counting at once could miss the last one.
    update_test::wait_logged(ports_[i], log(i));
    std::istringstream lines(read_text(log(i)));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      // The closing quote before the status ties the match to the status field: a line holding
      // "/update.ver HTTP/1.1" 304 matches "304", while a body size of 304 does not.
      if (status)
        count += line.find("/update.ver HTTP") != std::string::npos &&
                 line.find(std::string("\" ") + status + " ") != std::string::npos;
      else
        count += line.find("\"HEAD /update.ver") != std::string::npos;
    }
    return count;
  }

 private:
  std::string dir_;
  std::vector<int> ports_;
  std::unique_ptr<http_test::ServerProcess> process_;
};

// An address nothing listens on.
std::string closed_url() {
  return "http://127.0.0.1:" + std::to_string(http_test::free_port()) + "/";
}

// The host's reply to the stop question; nonzero asks to stop. It is global because the callback
// is a plain function, so SetUp resets it for each test.
int stop_answer = 0;
long host_callback(int kind, void *, void *) {
  return kind == UPDATE_KIND_STOP_QUESTION ? stop_answer : 0;
}

// Gives each test its own nginx hosts, data directory and engine context, with "AUTOSELECT" as the
// server until the test names another.
class UpdateFetch : public testing::Test {
 protected:
  void SetUp() override {
    hosts_ = std::make_unique<Hosts>(dir_.path());
    ASSERT_TRUE(hosts_->ready());
    data_ = dir_.file("data");
    mkdir(data_.c_str(), 0755);
    context_ = upd_engine_create(data_.c_str(), dir_.file("modules").c_str(), "1.2.5", "morv", 1);
    ASSERT_NE(context_, nullptr);
    // The seed 5 makes the weighted draws repeatable, and the fixed clock does the same for times.
    upd_context_set_seams(context_, 5, fixed_clock);
    options_ = std::make_unique<UpdateOptions>();
    memset(options_.get(), 0, sizeof *options_);
    options_->size = sizeof(UpdateOptions);
    options_->language = 1033;
    options_->callback = host_callback;
    strcpy(options_->server, "AUTOSELECT");
    strcpy(options_->data_dir, data_.c_str());
    // Set directly because the tests call the fetch functions without the engine's run around
    // them; with no options upd_fetch_from_server returns 4098.
    context_->options = options_.get();
    stop_answer = 0;
  }
  void TearDown() override {
    // The INI cache is keyed by path, so the entry is dropped while the context still holds that
    // path. The check covers a SetUp that stopped before the context was made.
    if (context_) IniFileCacheRemove(context_->current_ver);
    upd_engine_destroy(context_);
  }

  // Replaces the default servers by rewriting the rows and their count. An empty failsafe leaves
  // the stored fail-safe server as it was, so a test that wants none must remove the key itself.
  void store(const std::vector<std::pair<std::string, int>> &defaults,
             const std::string &failsafe) {
    DataStore *s = DataStoreOpen(data_.c_str());
    ASSERT_NE(s, nullptr);
    for (size_t i = 0; i < defaults.size(); ++i) {
      DataStorePutString(s, ("DefaultServer" + std::to_string(i)).c_str(),
                         defaults[i].first.c_str());
      DataStorePutInt(s, ("DefaultServerWeight" + std::to_string(i)).c_str(), defaults[i].second);
    }
    DataStorePutInt(s, "DefaultServerCount", static_cast<int>(defaults.size()));
    if (!failsafe.empty()) DataStorePutString(s, "FailSafeServer", failsafe.c_str());
    DataStoreClose(s);
  }
  // Tries the value as a string, then as a number printed in decimal; a missing key gives "".
  std::string data_value(const char *key) {
    DataStore *s = DataStoreOpen(data_.c_str());
    char text[256] = "";
    u32 number = 0;
    if (s && !DataStoreGetString(s, key, text, sizeof text) && DataStoreGetInt(s, key, &number))
      snprintf(text, sizeof text, "%u", number);
    DataStoreClose(s);
    return text;
  }
  std::string upd_ver() { return read_text(context_->current_ver); }

  TempDir dir_;
  std::unique_ptr<Hosts> hosts_;
  std::string data_;
  UpdateContext *context_ = nullptr;
  std::unique_ptr<UpdateOptions> options_;
};

TEST_F(UpdateFetch, ExplicitServerKeepsACacheCopyAndRevalidates) {
  const std::string ver = "[HOSTS]\nOther=" + hosts_->url(0) + "\n[COMP]\nname=x\n";
  hosts_->serve(0, ver);
  // Given without the closing slash, which the fetch adds: server_base is expected to equal
  // url(0), which has one.
  snprintf(options_->server, sizeof options_->server, "http://127.0.0.1:%d", hosts_->port(0));
  EXPECT_EQ(upd_fetch_update_ver(context_, 1), 0);
  EXPECT_EQ(upd_ver(), ver);
  EXPECT_TRUE(context_->fetched);
  EXPECT_EQ(read_text(context_->last_ver), ver);
  // The colon before the port becomes "_" in the directory name.
  const std::string cache = std::string(context_->update_dir) + "http_127.0.0.1_" +
                            std::to_string(hosts_->port(0)) + "/update.ver";
  EXPECT_EQ(read_text(cache), ver);
  EXPECT_STREQ(context_->server_base, hosts_->url(0).c_str());

  // With upd.ver gone, only the cache copy can bring its text back when the server answers 304.
  unlink(context_->current_ver);
  EXPECT_EQ(upd_fetch_update_ver(context_, 1), 0);
  EXPECT_EQ(upd_ver(), ver) << "restored from the cache copy";
  EXPECT_EQ(hosts_->requests(0, "304"), 1);
  EXPECT_EQ(hosts_->requests(0), 2);

  // A new address has no cache copy, and the failure must also clear the fetched flag left by the
  // run before.
  snprintf(options_->server, sizeof options_->server, "%s", closed_url().c_str());
  EXPECT_EQ(upd_fetch_update_ver(context_, 1), 4098);
  EXPECT_FALSE(context_->fetched);
}

TEST_F(UpdateFetch, DefaultServersFailOverToTheFailSafeServer) {
  const std::string ver = "[COMP]\nname=x\n";
  hosts_->serve(2, ver);
  // Hosts 0 and 1 answer 404: each is tried once, then the fail-safe host.
  store({{hosts_->url(0), 3}, {hosts_->url(1), 1}}, hosts_->url(2));
  EXPECT_EQ(upd_fetch_from_server(context_, nullptr, 0), 0);
  // Exactly one request each shows that a failed server leaves the draw, whichever of the two was
  // drawn first.
  EXPECT_EQ(hosts_->requests(0), 1);
  EXPECT_EQ(hosts_->requests(1), 1);
  EXPECT_EQ(hosts_->requests(2), 1);
  EXPECT_EQ(upd_ver(), ver);

  // The fail-safe host down too: 4098 after one try of it.
  store({{hosts_->url(0), 3}, {hosts_->url(1), 1}}, closed_url());
  EXPECT_EQ(upd_fetch_from_server(context_, nullptr, 0), 4098);
  // The logs run on through the test, so one more try of each host makes two.
  EXPECT_EQ(hosts_->requests(0), 2);
  EXPECT_EQ(hosts_->requests(1), 2);

  // No default servers and no fail-safe server.
  store({}, "");
  // The store call above left the previous fail-safe address in place, so it is removed here.
  DataStore *s = DataStoreOpen(data_.c_str());
  DataStoreRemove(s, "FailSafeServer");
  DataStoreClose(s);
  // With nothing to draw, the loop makes one fail-safe attempt and gives up.
  EXPECT_EQ(upd_fetch_from_server(context_, nullptr, 0), 4098);
}

// Both hosts serve a valid file, so each run ends with its first draw and the logs show how the
// draws fell.
TEST_F(UpdateFetch, WeightedChoiceTriesTheHeavierServerFirstMostOften) {
  hosts_->serve(0, "[A]\n");
  hosts_->serve(1, "[B]\n");
  store({{hosts_->url(0), 3}, {hosts_->url(1), 1}}, "");
  constexpr int kRuns = 40;
  for (int i = 0; i < kRuns; ++i) ASSERT_EQ(upd_fetch_from_server(context_, nullptr, 0), 0);
  // With this seed the draws are fixed; about three quarters go to host 0.
  EXPECT_EQ(hosts_->requests(0) + hosts_->requests(1), kRuns);
  // Weights 3 and 1 suggest 30 of the 40 runs for host 0. The accepted range of 20 to 37 is wide,
  // yet still demands that host 1 gets at least three.
  EXPECT_GE(hosts_->requests(0), kRuns / 2);
  EXPECT_LE(hosts_->requests(0), kRuns - 3);
}

TEST_F(UpdateFetch, RedirectsAndTheBoundOnRefetches) {
  // [VER] sends the client to the group's servers of the fetched file.
  hosts_->serve(0, "[VER]\nver=list\n[HOSTS]\nOther=" + closed_url() + " " + hosts_->url(1) + "\n");
  hosts_->serve(1, "[FROM_ONE]\n");
  snprintf(options_->server, sizeof options_->server, "%s", hosts_->url(0).c_str());
  EXPECT_EQ(upd_fetch_update_ver(context_, 1), 0);
  EXPECT_EQ(upd_ver(), "[FROM_ONE]\n");
  // "list" is no address: the servers come from the [HOSTS] group, where the closed one fails and
  // host 1 answers, whichever is tried first.
  EXPECT_EQ(hosts_->requests(1), 1);

  hosts_->serve(0, "[VER]\nver=list\n[HOSTS]\nOther=" + closed_url() + "\n");
  // The first fetch succeeds, but the only server in the group is closed, so the redirect's own
  // code is returned and not 4098.
  EXPECT_EQ(upd_fetch_update_ver(context_, 1), 4612);

  // Each served list leaves out the server just used: three fetches at most.
  hosts_->serve(0, "[HOSTS]\nOther=" + hosts_->url(1) + "\n");
  hosts_->serve(1, "[HOSTS]\nOther=" + hosts_->url(0) + "\n");
  store({{hosts_->url(0), 1}}, "");
  strcpy(options_->server, "AUTOSELECT");
  // Both hosts were used earlier in this test, so only the differences count.
  const int before0 = hosts_->requests(0), before1 = hosts_->requests(1);
  EXPECT_EQ(upd_fetch_update_ver(context_, 1), 0);
  // Host 0 is fetched first, its list leads to host 1, and that list leads back to host 0. The
  // third fetch reaches the bound, which is success and not an error.
  EXPECT_EQ(hosts_->requests(0) - before0, 2);
  EXPECT_EQ(hosts_->requests(1) - before1, 1);
}

TEST_F(UpdateFetch, HostMayStopAfterAnExplicitServerOutsideTheDefaults) {
  hosts_->serve(0, "[COMP]\n");
  // The default servers hold only host 1, while the run is pointed at host 0.
  store({{hosts_->url(1), 1}}, "");
  snprintf(options_->server, sizeof options_->server, "%s", hosts_->url(0).c_str());
  stop_answer = 1;
  EXPECT_EQ(upd_fetch_update_ver(context_, 1), 4614);
  stop_answer = 0;
  // The same fetch goes through once the host no longer asks to stop.
  EXPECT_EQ(upd_fetch_update_ver(context_, 1), 0);
}

TEST_F(UpdateFetch, CancelEndsAThrottledTransfer) {
  // 512 KiB at 2 KiB/s takes about 256 seconds, so ending within a minute shows that the cancel
  // cut the transfer short.
  hosts_->serve(3, "[BIG]\ndata=" + std::string(512 * 1024, 'x') + "\n");
  hosts_->serve(0, "[SMALL]\n");
  snprintf(options_->server, sizeof options_->server, "%s", hosts_->url(3).c_str());
  // The cancel has to come from another thread, because the fetch blocks this one until it ends.
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    upd_engine_cancel(context_);
  });
  const auto start = std::chrono::steady_clock::now();
  const int result = upd_fetch_update_ver(context_, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the result is checked, since destroying a thread that is still joinable ends the
  // whole program.
  canceller.join();
  // An explicit server reports a cancelled transfer with the same code as a failed one.
  EXPECT_EQ(result, 4098);
  // At 2 KiB/s the whole file would take minutes.
  EXPECT_LT(took, std::chrono::seconds(60));
  snprintf(options_->server, sizeof options_->server, "%s", hosts_->url(0).c_str());
  // Each run clears the cancel flag when it starts, so the earlier cancel does not reach this one.
  EXPECT_EQ(upd_fetch_update_ver(context_, 1), 0);
  EXPECT_EQ(upd_ver(), "[SMALL]\n");

  // The cancel is over: a failing default server still gives way to the next.
  store({{closed_url(), 1}}, hosts_->url(0));
  strcpy(options_->server, "AUTOSELECT");
  // Were the flag still set, the search would stop after the closed default server and return 4098
  // without trying the fail-safe server.
  EXPECT_EQ(upd_fetch_update_ver(context_, 1), 0);
}

TEST_F(UpdateFetch, CacheFileNames) {
  const struct {
    const char *address;
    const char *expected;
  } rows[] = {
      {"http://host:8080/path/", "/u/http_host_8080/update.ver"},
      {"//server/share/", "/u/file_server/update.ver"},
      {"https://h/", "/u/https_h/update.ver"},
      {"plainhost/path", nullptr},
      {"a/../b://host/", nullptr},
      {"http://../", "/u/http_../update.ver"},
      {"//../x", "/u/file_../update.ver"},
  };
  for (const auto &row : rows) {
    char out[256] = "";
    EXPECT_EQ(upd_server_cache_file("/u/", row.address, out, sizeof out), row.expected != nullptr)
        << row.address;
    if (row.expected) {
      EXPECT_STREQ(out, row.expected);
    }
  }
}

// The same fixture under a second suite name, for the tests of stored state.
class UpdateState : public UpdateFetch {};

TEST_F(UpdateState, ChannelSwitchesThroughDataTxt) {
  hosts_->serve(0, "[HOSTS]\nOther=" + hosts_->url(0) + "\n");
  // A switch forgets the default servers: the fail-safe server answers.
  store({{hosts_->url(0), 1}}, hosts_->url(0));
  DataStore *s = DataStoreOpen(data_.c_str());
  DataStorePutString(s, "UpdateServerGroup", "Regular");
  DataStoreClose(s);

  // Channel numbers map to stored names: 0 is "Regular", 1 "Prerelease" and 2 "Deferred".
  EXPECT_EQ(upd_set_channel(context_, options_.get(), 1), 0);
  EXPECT_EQ(data_value("UpdateServerGroup"), "Prerelease");
  EXPECT_EQ(data_value("UpdateServerGroupOld"), "Regular");
  // An empty result means that no unfinished switch is recorded any more.
  EXPECT_EQ(data_value("SwitchUpdateGroupFinished"), "");
  const int fetched = hosts_->requests(0);
  // Asking for the channel already in use, with its switch confirmed, returns 20487.
  EXPECT_EQ(upd_set_channel(context_, options_.get(), 1), 20487);
  EXPECT_EQ(hosts_->requests(0), fetched) << "nothing fetched";

  EXPECT_EQ(upd_set_channel(context_, options_.get(), 2), 0);
  EXPECT_EQ(data_value("UpdateServerGroup"), "Deferred");
  // Still "Regular" although the switch came from "Prerelease", so this key does not simply follow
  // the previous channel.
  EXPECT_EQ(data_value("UpdateServerGroupOld"), "Regular");

  EXPECT_EQ(upd_set_channel(context_, options_.get(), 0), 0);
  EXPECT_EQ(data_value("UpdateServerGroup"), "Regular");
  // A channel number out of range and a null context give the same code.
  EXPECT_EQ(upd_set_channel(context_, options_.get(), 7), 4865);
  EXPECT_EQ(upd_set_channel(nullptr, options_.get(), 1), 4865);

  // A switch whose fetch fails stays unconfirmed; the next call fetches again.
  unlink((hosts_->root(0) + "/update.ver").c_str());
  // The cache copy of host 0 from the earlier fetches does not help: it is used only when a server
  // answers "not modified", not when the file is missing.
  EXPECT_EQ(upd_set_channel(context_, options_.get(), 1), 4098);
  EXPECT_EQ(data_value("UpdateServerGroup"), "Prerelease");
  // The new channel is stored although the fetch failed; this "0" marks the switch as unfinished,
  // so the next call does not take it for done.
  EXPECT_EQ(data_value("SwitchUpdateGroupFinished"), "0");
  store({{hosts_->url(0), 1}}, "");
  const int failed = hosts_->requests(0);
  // Retrying an unfinished switch to the same channel has its own failure code, and the request
  // count below shows that the server really was asked.
  EXPECT_EQ(upd_set_channel(context_, options_.get(), 1), 20486);
  EXPECT_GT(hosts_->requests(0), failed);
  hosts_->serve(0, "[HOSTS]\nOther=" + hosts_->url(0) + "\n");
  store({{hosts_->url(0), 1}}, "");
  EXPECT_EQ(upd_set_channel(context_, options_.get(), 1), 0);
  EXPECT_EQ(data_value("SwitchUpdateGroupFinished"), "");
  EXPECT_EQ(upd_set_channel(context_, options_.get(), 1), 20487);

  // During a run a test fetch gives the run's fetch result, fetching nothing.
  const int before = hosts_->requests(0);
  // Setting the phase by hand stands in for a run in progress, and 4612 is a result that could not
  // come from a fetch of host 0's present file.
  context_->phase.store(UPDATE_PHASE_DOWNLOADING);
  context_->last_fetch_result = 4612;
  EXPECT_EQ(upd_test_fetch(context_, options_.get()), 4612);
  context_->phase.store(UPDATE_PHASE_IDLE);
  EXPECT_EQ(hosts_->requests(0), before);
  // Back in the idle phase, the same call does fetch.
  EXPECT_EQ(upd_test_fetch(context_, options_.get()), 0);
  EXPECT_EQ(hosts_->requests(0), before + 1);
}

TEST_F(UpdateState, ContextTimesAndSmallOperations) {
  // Both the data directory and the module directory must be given; an empty one yields no
  // context.
  EXPECT_EQ(upd_engine_create("", "m", nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(upd_engine_create("d", "", nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(upd_download_standalone(options_.get()), 13059);
  MirrorSettings mirror{};
  strcpy(mirror.directory, dir_.file("mirror").c_str());
  options_->mirror = &mirror;
  EXPECT_EQ(upd_download_standalone(options_.get()), 12289);

  upd_read_update_times(context_, options_.get());
  // No attempt has been recorded in the fresh data directory, which reads as -1.
  EXPECT_EQ(upd_last_attempt_time(context_), -1);
  EXPECT_EQ(upd_mark_updated_now(context_, options_.get()), 0);
  EXPECT_EQ(upd_last_update_time(context_), fixed_clock());
  EXPECT_EQ(data_value("LastUpdate"), std::to_string(fixed_clock()));
  // Clearing the value in memory shows that the next read takes it from the data store.
  context_->last_update_time = 0;
  upd_read_update_times(context_, options_.get());
  EXPECT_EQ(upd_last_update_time(context_), fixed_clock());
  EXPECT_EQ(upd_last_update_time(nullptr), -1);

  // A data directory where data.txt cannot be written: the times stay as
  // they were, and a channel switch cannot read its state either.
  const std::string not_a_dir = dir_.file("not-a-directory");
  std::ofstream(not_a_dir) << "a file";
  strcpy(options_->data_dir, not_a_dir.c_str());
  // Two different values, neither of them the clock's, show that a failed write changes neither
  // time.
  context_->last_update_time = 5;
  context_->last_attempt_time = 6;
  EXPECT_EQ(upd_mark_updated_now(context_, options_.get()), 12548);
  EXPECT_EQ(upd_last_update_time(context_), 5);
  EXPECT_EQ(upd_last_attempt_time(context_), 6);
  EXPECT_EQ(upd_set_channel(context_, options_.get(), 1), 12548);
  strcpy(options_->data_dir, data_.c_str());

  // "6.5.2999 DEV" has 12 characters, so 13 bytes hold it with its closing null, and the size of
  // 12 below is one too small.
  char text[13];
  EXPECT_EQ(upd_build_version(text, sizeof text), 0);
  EXPECT_STREQ(text, "6.5.2999 DEV");
  EXPECT_EQ(upd_build_version(text, 12), 2);
  EXPECT_EQ(upd_build_version(nullptr, 13), 4865);
}

}  // namespace
