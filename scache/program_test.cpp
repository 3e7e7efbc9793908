/*
 * Runs the daemon and tick handlers on a run loop, with the test acting as the daemon at the far
 * end of a socket pair. Bytes written to pair_[1] reach scache_daemon_handler during Drain, and
 * the outcome is read from process globals: the server, the settings in force and the signal
 * flags. Settings arrive in a push frame or through the RPC object, which SettingsSource answers.
 * As the globals outlive a test, the fixture resets them around it.
 */
#include "scache/program.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/loop_socket.h"
#include "ipc/loop_testing.h"
#include "ipc/rpc_api_testing.h"
#include "ipc/run_loop.h"
#include "scache/holder.h"
#include "scache/settings_testing.h"
#include "scache/stats_message.h"

namespace {

using namespace scache_testing;
using ScanCache::testing_support::CaptureLog;

// A frame of the given words (from word 6 on) and an optional string whose
// offset goes into word string_word.
std::string Frame(u32 id, std::vector<u32> words, int string_word = -1,
                  const std::string &text = "") {
  std::vector<u32> header = {0, id, 0, 0, 0, 0};
  header.insert(header.end(), words.begin(), words.end());
  const u32 header_size = static_cast<u32>(header.size() * 4);
  if (string_word >= 0) header[static_cast<size_t>(string_word)] = header_size;
  std::string payload = string_word >= 0 ? text + std::string(1, '\0') : "";
  header[0] = header_size + static_cast<u32>(payload.size());
  return std::string(reinterpret_cast<const char *>(header.data()), header_size) + payload;
}

// Nine header words make 36 bytes, so the text starts at byte 36; Frame puts that offset in word
// 7, over the 0 given here. Word 6 is the status, and word 0 the size of header, text and
// terminator together.
std::string Push(const std::string &record_json, u32 status = 0) {
  return Frame(2049, {status, 0, 100}, 7,
               R"({"id":0,"result":{"plugins.scache":)" + record_json + "}}");
}

std::string RecordJson(int port, int entries, const char *key, int loglevel = 2) {
  return "{\"enabled\":1,\"syslog_class\":0,\"cache_entries\":" + std::to_string(entries) +
         ",\"port\":" + std::to_string(port) + ",\"hmac_key\":\"" + key +
         "\",\"loglevel\":" + std::to_string(loglevel) + "}";
}

// The configuration engine as the program reads it: the record it holds
// under "plugins.scache", or no answer while it holds none.
class SettingsSource : public rpc_api_testing::Unanswering {
 public:
  std::string record_json;

  json_t *ScreenValuesGet(json_t *paths, u64) override {
    // scache_settings_read passes a fresh array and does not release it, so the reference is
    // dropped here; the returned object is the caller's to release.
    json_decref(paths);
    if (record_json.empty()) return nullptr;
    return json_loads(("{\"plugins.scache\":" + record_json + "}").c_str(), 0, nullptr);
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scache_loop = loop_ = run_loop_get(1);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    daemon_ = new ELoopSocket(pair_[0], LOOP_SOCKET_CONNECTED);
    daemon_->Start(scache_daemon_handler, nullptr);
    scache_daemon = daemon_;
    // Needed before a test closes the connection: the handler then sends the process a real
    // SIGTERM, whose default action would end the test run.
    scache_install_signals();
    scache_stop_flag = 0;
    scache_stats_flag = 0;
    scache_subscription_id = 0;
  }
  void TearDown() override {
    scache_server_stop_and_delete();
    scache_settings_free(scache_cfg);
    scache_cfg = nullptr;
    // The tick reports on this pointer while it is set, so it is cleared before the socket is
    // released.
    scache_daemon = nullptr;
    daemon_->Unref();
    loop_testing::run_one_pass(loop_);
    scache_loop = nullptr;
    if (pair_[1] >= 0) close(pair_[1]);
  }
  void FromDaemon(const std::string &bytes) {
    ASSERT_EQ(write(pair_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    Drain();
  }
  void Drain() {
    for (int i = 0; i < 3; ++i) loop_testing::run_one_pass(loop_);
  }

  SettingsSource source_;
  // Declared after source_, whose address it takes, so it is destroyed first.
  rpc_api_testing::Installed installed_{&source_};
  CaptureLog log_{ScanCache::kLogDebug};
  ERunLoop *loop_ = nullptr;
  ELoopSocket *daemon_ = nullptr;
  int pair_[2] = {-1, -1};
};

TEST_F(ProgramTest, FollowsPushesAndKeepsUsableSettingsOnly) {
  // The settings as they are once subscribed: a change made before the
  // daemon took the subscription was pushed to no one.
  const int port = FreePort();
  source_.record_json = RecordJson(port, 10, "k");
  FromDaemon(Frame(2050, {77}, 7, "plugins.scache"));
  EXPECT_EQ(scache_subscription_id, 77u);
  ASSERT_NE(scache_server, nullptr);
  EXPECT_EQ(scache_cfg->port, port);
  const ScanCache::Server *server = scache_server;

  // Refused: a failed status, a record that does not read, a port or a
  // capacity out of range, a push without the path.
  const std::string ignored[] = {
      Push(RecordJson(port + 1, 10, "x"), 5),
      Push(R"({"enabled":"yes","syslog_class":0,"cache_entries":1,"port":1,"hmac_key":"","loglevel":1})"),
      Push(RecordJson(0, 10, "x")),
      Push(RecordJson(70000, 10, "x")),
      Push(RecordJson(port, 0, "x")),
      Frame(2049, {0, 0, 100}, 7, R"({"id":0,"result":{"other":{}}})"),
      Frame(2049, {0, 0, 100}, 7, "not json"),
  };
  // The records in these pushes all have a key other than "k", so one applied by mistake would
  // show in the checks below even where its port matches.
  for (const std::string &push : ignored) FromDaemon(push);
  EXPECT_EQ(scache_server, server);
  EXPECT_EQ(scache_cfg->port, port);
  EXPECT_EQ(scache_cfg->cache_entries, 10);
  EXPECT_STREQ(scache_cfg->hmac_key, "k");
  EXPECT_FALSE(scache_stop_flag);

  FromDaemon(Push(RecordJson(port, 20, "k")));
  EXPECT_EQ(scache_server->store().capacity(), 20u);
}

TEST_F(ProgramTest, ClosedDaemonConnectionStopsTheProgram) {
  close(pair_[1]);
  pair_[1] = -1;
  // The handler finds the socket closed and raises SIGTERM; on_sigterm then sets the flag and
  // stops the loop.
  Drain();
  EXPECT_TRUE(scache_stop_flag);
}

TEST_F(ProgramTest, TickReportsCountersAndStatisticsClearAfterTheReport) {
  const int port = FreePort();
  FromDaemon(Push(RecordJson(port, 10, "k", 3)));
  int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(SendTo(client, port, Insert(1, "k")));
  // Signed with another key than the server's, this one counts as the single error, while the
  // insert above counts as the single fresh entry.
  ASSERT_TRUE(SendTo(client, port, Insert(2, "wrong")));
  Drain();
  close(client);

  loop_testing::Pipe timer;
  // The flags leave the byte in the pipe for the tick handler to read, and the descriptor for the
  // test to close.
  auto *tick = new ELoopSocket(timer.r, LOOP_SOCKET_CONNECTED | LOOP_SOCKET_PLAIN_IO |
                                            LOOP_SOCKET_NOTIFY_ONLY | LOOP_SOCKET_BORROWED_FD);
  tick->Start(scache_tick_handler, nullptr);

  auto read_report = [&](u32 *words) {
    timer.Put("1");
    Drain();
    ASSERT_EQ(read(pair_[1], words, 36), 36);
  };
  u32 words[9];
  // Has the effect of a SIGUSR1. The handler sends the counters before it calls Statistics, so the
  // first report still carries the error and the second shows it cleared.
  scache_stats_flag = 1;
  read_report(words);
  EXPECT_EQ(words[0], 36u);
  EXPECT_EQ(words[1], static_cast<u32>(IPC_MSG_SCACHE_STATS));
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(words[3], kScacheComponentId);
  EXPECT_EQ(words[4], 0u);
  EXPECT_EQ(words[5], 0u);
  EXPECT_EQ(words[6], 1u);
  EXPECT_EQ(words[8], 1u);
  EXPECT_FALSE(scache_stats_flag);
  bool stats_line = false;
  for (const std::string &m : log_.Messages())
    stats_line |= m.find("ServerStats: hmac_error=1 ") != std::string::npos;
  EXPECT_TRUE(stats_line);

  read_report(words);
  EXPECT_EQ(words[8], 0u);  // cleared after the first report

  tick->Unref();
  close(timer.r);
  close(timer.w);
}

}  // namespace
