// The on-access agent's settings over the in-memory configuration engine:
// the agent kind, whether it runs, the protection state with its status
// field and collector line following "plugins.fac" and the runtime flag,
// the settings reply (request 115) read off a real connection, and the
// protection state following the agents that asked for it.
#include "daemon/onaccess/fac_observers.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/logs/config_observers.h"
#include "daemon/stats/collector_events.h"
#include "daemon/stats/security_status.h"
#include "daemon/stats/status_record.h"
#include "ipc/config_rpc.h"
#include "platform/qor_file_testutil.h"

namespace {

using core_requests_testing::HandlerClient;
using core_requests_testing::message;
using core_requests_testing::text_at;
using core_requests_testing::word;
using file_test::TempDir;

// "plugins.fac" with the given settings members (a member given again
// replaces the default before it) and profile action.
std::string fac(const std::string &settings, int action = 0) {
  // The given members follow the defaults because json_loads with flags 0 lets the last of two
  // equal names win: "ctl_incl": ["/home"] replaces the empty list. At least one member must be
  // given, since the defaults end in a comma.
  return R"({"settings": {"type": 1, "syslog_class": 6, "ctl_incl": [], "ctl_excl": [],
             "events": {"open": true, "exec": false, "create": true}, )" +
         settings + R"(}, "profile": {"settings": {"action_av": {"action": )" +
         std::to_string(action) + "}}}}";
}

// Runs the real observers over an in-memory configuration. Start and Stop bracket one
// configuration, so a table test can go through several in one test body, while the status file
// and the collector's file last for the whole test.
class FacSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status record must exist before Start, because creating the observer already reports a
    // protection state.
    status_init_at((dir_.path() + "/status.dat").c_str(), 0, nullptr);
    lines_ = dir_.path() + "/collector.txt";
  }
  // Table tests stop after each case, so for them this is a second Stop in a row, which the
  // release calls have to bear.
  void TearDown() override { Stop(); }
  // Starts with the runtime flag and "plugins.fac" as given.
  void Start(bool onaccess, const std::string &fac_json) {
    // The collector's "path" is the file RtpLines reads, which is how the tests see the lines.
    const std::string doc =
        R"({"plugins": {"fac": )" + fac_json +
        R"(}, "daemon": {"settings": {"scom": {"enabled": true, "path": ")" + lines_ +
        R"("}}}, "runtime": {"settings": {"features": {"onaccess": {"enabled": )" +
        (onaccess ? "true" : "false") + "}}}}}";
    fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    // The runtime flags and the collector settings are attached before the agent's observer: its
    // callback runs for the first snapshot during creation and needs both to decide on the state
    // and write the line.
    ce_runtime_attach_nowatch();
    ce_scom_attach();
    fac_observer_create(0);
  }
  void Stop() {
    // Takes things down in the reverse order of Start, the configuration connection last because
    // the observers use it.
    fac_observer_destroy();
    ce_scom_release();
    ce_runtime_release();
    rpc_api_destroy();
  }
  // The status words of the collector's rtp lines so far, then forgets them.
  std::string RtpLines() {
    std::string statuses;
    const std::string text = file_test::read_file(lines_);
    for (size_t at = text.find("event=rtp"); at != std::string::npos;
         at = text.find("event=rtp", at + 1)) {
      // 7 is the length of "status=", so the text copied runs from just after it up to the next
      // semicolon: "status=enabled;" adds "enabled ".
      const size_t status = text.find("status=", at) + 7;
      statuses += text.substr(status, text.find(';', status) - status) + " ";
    }
    // Deleting the file makes the next call return only what was written after this one.
    unlink(lines_.c_str());
    return statuses;
  }

  TempDir dir_;
  std::string lines_;
};

// Each row gives a configuration with the kind, the two answers and the collector line it must
// lead to. Running and protecting differ: with the scanner off or a profile action of 2 the agent
// still runs, but protection is off.
TEST_F(FacSettings, KindRunningAndProtectionFollowTheSettingsAndTheFlag) {
  const struct {
    const char *name;
    bool onaccess;
    std::string fac;
    const char *kind;
    bool enabled, active;
    const char *lines;
  } cases[] = {
      {"on and acting", true, fac(R"("enabled": true, "scanner_enabled": true)"), "fac", true,
       true, "enabled "},
      {"the feature not offered", false, fac(R"("enabled": true, "scanner_enabled": true)"),
       nullptr, false, false, ""},
      {"switched off", true, fac(R"("enabled": false, "scanner_enabled": true)"), nullptr, false,
       false, "disabled "},
      {"scanner off", true, fac(R"("enabled": true, "scanner_enabled": false)"), "fac", true,
       false, "disabled "},
      {"the profile does not act", true, fac(R"("enabled": true, "scanner_enabled": true)", 2),
       "fac", true, false, "disabled "},
      {"an integer switch", true, fac(R"("enabled": 1, "scanner_enabled": 1)"), "fac", true, true,
       "enabled "},
  };
  for (const auto &c : cases) {
    Start(c.onaccess, c.fac);
    // EXPECT_STREQ takes null as equal only to null, so a null kind demands that no agent type is
    // returned.
    EXPECT_STREQ(fac_agent_type_from_settings(), c.kind) << c.name;
    EXPECT_EQ(fac_agent_enabled(), c.enabled) << c.name;
    EXPECT_EQ(fac_protection_active(), c.active) << c.name;
    EXPECT_EQ(RtpLines(), c.lines) << c.name;
    // No expected line means that no observer was created and its callback never ran, so the
    // status record holds nothing of this case to compare.
    if (*c.lines) {
      EXPECT_EQ(status_snapshot().rtp_state, c.active ? 1u : 0u) << c.name;
    }
    Stop();
  }
}

// Types 0 and 5 lie just outside the known range 1 to 4 and must give no kind, even though the
// agent is enabled.
TEST_F(FacSettings, AgentKindsByType) {
  const struct {
    int type;
    const char *kind;
  } cases[] = {{1, "fac"}, {2, "kac"}, {3, "preload"}, {4, "dac"}, {5, nullptr}, {0, nullptr}};
  for (const auto &c : cases) {
    std::string json = fac(R"("enabled": true, "scanner_enabled": true)");
    // 9 is the length of the default "type": 1 with its quotes, colon, space and digit, so exactly
    // that member is overwritten.
    json.replace(json.find("\"type\": 1"), 9, "\"type\": " + std::to_string(c.type));
    Start(true, json);
    EXPECT_STREQ(fac_agent_type_from_settings(), c.kind) << c.type;
    Stop();
  }
}

TEST_F(FacSettings, ChangesAndTheRuntimeFlagReachTheProtectionState) {
  Start(true, fac(R"("enabled": true, "scanner_enabled": true)"));
  EXPECT_EQ(RtpLines(), "enabled ");
  // The callback has run by the time Set returns, so the state and the line can be checked at once
  // without waiting.
  fake_engine::Set("plugins.fac.profile.settings.action_av.action", "1");
  EXPECT_FALSE(fac_protection_active());
  EXPECT_EQ(RtpLines(), "disabled ");
  EXPECT_EQ(status_snapshot().rtp_state, 0u);
  fake_engine::Set("plugins.fac.profile.settings.action_av.action", "0");
  EXPECT_EQ(RtpLines(), "enabled ");
  // The flag switched off: a reapply reports the state and writes nothing more.
  fake_engine::Set("runtime.settings.features.onaccess.enabled", "false");
  // Releasing and attaching again makes the flags take the new value from the configuration before
  // the reapply.
  ce_runtime_release();
  ce_runtime_attach_nowatch();
  EXPECT_FALSE(fac_protection_active());
  EXPECT_FALSE(fac_agent_enabled());
  fac_settings_reapply();
  // Protection went from on to off, yet no line is expected here, unlike after the change of the
  // profile action above.
  EXPECT_EQ(RtpLines(), "");
}

// A connection of the client kind that is never read from: replies queue.
class Peer {
 public:
  explicit Peer(u32 kind) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) abort();
    // The connection takes over the first descriptor, so the destructor closes only the second one
    // itself.
    con_ = DaemonCon::Create(fds_[0]);
    if (!con_) abort();
    // The kind decides whether a request counts as an agent's: CLIENT_ID_FAC does, CLIENT_ID_GUI
    // does not.
    con_->SetKind(client_kind_find(kind));
  }
  ~Peer() {
    con_->CloseFd();
    con_->Unref();
    close(fds_[1]);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  void Ask() {
    // Eleven words of four bytes make 44 bytes, the length SettingsReplyTable shows to be enough;
    // 43 bytes get no reply.
    const std::vector<u8> request = message({0, 115, 3, 0x2000114, 0, 0, 0, 0, 0, 0, 0});
    handle_fac_settings(con_, core_requests_testing::header_of(request));
  }
  // Runs what the end of a connection triggers but keeps the object, so the same peer can ask
  // again afterwards.
  void Close() { con_->RunCloseCallbacks(nullptr); }

 private:
  int fds_[2];
  DaemonCon *con_;
};

TEST_F(FacSettings, ProtectionIsOffOnceTheLastAgentIsGoneUntilOneAsksAgain) {
  Start(true, fac(R"("enabled": true, "scanner_enabled": true)"));
  EXPECT_EQ(RtpLines(), "enabled ");
  // Another kind of client asking is no agent; two agents ask, one twice.
  Peer other{CLIENT_ID_GUI}, first{CLIENT_ID_FAC}, second{CLIENT_ID_FAC};
  // The first agent asks twice but closes once. If its requests were counted rather than its
  // connection, protection would stay on after both agents have gone.
  for (Peer *peer : {&other, &first, &first, &second}) peer->Ask();
  // The protection-status word is recomputed when an agent's going or
  // coming changes the protection, and only then.
  const u32 recomputed = security_status_update_count();
  other.Close();
  first.Close();
  EXPECT_TRUE(fac_protection_active());
  EXPECT_EQ(RtpLines(), "");
  EXPECT_EQ(security_status_update_count(), recomputed);
  // This is the last agent watched, so protection turns off and the status word is recomputed
  // exactly once.
  second.Close();
  EXPECT_FALSE(fac_protection_active());
  EXPECT_EQ(RtpLines(), "disabled ");
  EXPECT_EQ(status_snapshot().rtp_state, 0u);
  EXPECT_EQ(security_status_update_count(), recomputed + 1);

  first.Ask();
  EXPECT_TRUE(fac_protection_active());
  EXPECT_EQ(RtpLines(), "enabled ");
  EXPECT_EQ(security_status_update_count(), recomputed + 2);
  first.Close();
}

// Reads the reply as 32-bit words: 0 is the size, 1 the request number, 3 is copied from the
// request, 6 holds the event bytes, 7 the syslog class, 8 and 9 the offsets of the two lists and
// 10 the pid.
TEST_F(FacSettings, SettingsReplyTable) {
  struct Case {
    const char *name;
    bool observer;
    std::string fac;
    // In the order open, exec, create: the defaults true, false, true give 1, 0, 1.
    u8 events[3];
    const char *include;
    const char *exclude;
  };
  const Case cases[] = {
      {"events of a scanning agent", true,
       fac(R"("enabled": true, "scanner_enabled": true, "ctl_incl": ["/home", "/tmp"])"),
       {1, 0, 1}, "/home:/tmp", ""},
      {"no events without scanning", true,
       fac(R"("enabled": true, "scanner_enabled": false, "ctl_excl": ["/proc"])"), {0, 0, 0}, "",
       "/proc"},
      {"no observer", false, fac(R"("enabled": true, "scanner_enabled": true)"), {0, 0, 0}, "",
       ""},
  };
  for (const Case &c : cases) {
    Start(c.observer, c.fac);
    HandlerClient client;
    const std::vector<u8> request = message({0, 115, 3, 0x2000114, 0, 0, 0, 0, 0, 0, 0});
    handle_fac_settings(client.con(), core_requests_testing::header_of(request));
    const std::vector<u8> reply = client.Receive();
    // The fixed part is eleven words, 44 bytes, and must be there before the words below are read.
    ASSERT_GE(reply.size(), 44u) << c.name;
    EXPECT_EQ(word(reply, 0), reply.size()) << c.name;
    EXPECT_EQ(word(reply, 1), 115u);
    EXPECT_EQ(word(reply, 2), 0u);
    EXPECT_EQ(word(reply, 3), 0x2000114u) << "word 3 of the request";
    EXPECT_EQ(word(reply, 5), 0u);
    // Bytes 24 to 26 are the first three of word 6; the fourth must stay 0.
    EXPECT_EQ(memcmp(reply.data() + 24, c.events, 3), 0) << c.name;
    EXPECT_EQ(reply[27], 0);
    EXPECT_EQ(word(reply, 7), c.observer ? 6u : 0u) << c.name;
    EXPECT_NE(word(reply, 8), 0u);
    EXPECT_NE(word(reply, 9), 0u) << "an empty list still has its offset";
    EXPECT_EQ(text_at(reply, word(reply, 8)), c.include) << c.name;
    EXPECT_EQ(text_at(reply, word(reply, 9)), c.exclude) << c.name;
    // The handler runs inside the test, so the pid it reports is the test's own.
    EXPECT_EQ(word(reply, 10), static_cast<u32>(getpid()));

    // Ten words are 40 bytes. Stretching them to 43 and writing 43 into the size word gives a
    // message whose header agrees with its length but which is one byte short of 44, and it must
    // go unanswered.
    std::vector<u8> short_request = message({0, 115, 4, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(short_request.size(), 40u);
    short_request.resize(43);
    const u32 size = 43;
    memcpy(short_request.data(), &size, 4);
    handle_fac_settings(client.con(), core_requests_testing::header_of(short_request));
    client.ExpectNothingSent(9);
    Stop();
  }
}

}  // namespace
