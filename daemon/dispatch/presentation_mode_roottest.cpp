// Presentation mode through the dispatcher: the desktop client's requests
// 88 and 89 broadcast to every desktop client, other clients are refused,
// and without the feature nothing is taken. Time is the test's.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cerrno>
#include <string>
#include <vector>

#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/core/presentation_mode.h"
#include "daemon/dispatch/scanner_testing.h"

namespace {

using namespace scanner_testing;

constexpr uid_t kOtherUser = 65534;
constexpr i64 kT = 1700000000;

i64 test_now = kT;
i64 test_clock() { return test_now; }
int refreshes = 0;
void count_refresh(u32 flags, DaemonCon *con) {
  EXPECT_EQ(flags, 7u);
  EXPECT_EQ(con, nullptr);
  ++refreshes;
}

// The broadcast for active and full screen.
std::vector<u32> broadcast(u32 active, u32 fullscreen) {
  return {28, 88, 0, 0, 0, 0, active | fullscreen << 8};
}

class PresentationMode : public testing::Test {
 protected:
  // The engine after the scanner's, which resets it once for its settings.
  void Start(bool feature) {
    fake_engine::Reset(json_pack("{s:{s:{s:{s:{s:b}}}}, s:{s:{s:{s:i, s:b}}}}", "runtime",
                                 "settings", "features", "presentation_mode", "enabled", feature,
                                 "daemon", "settings", "presentation_mode", "timeout", 5,
                                 "auto_in_fullscreen", true));
    rpc_daemon_create("TROV", nullptr, nullptr);
    privileges_ = new RootOnlyPrivileges();
    ce_runtime_attach_nowatch();
    presentation_mode_clock = test_clock;
    presentation_mode_attach(count_refresh);
  }
  void TearDown() override {
    presentation_mode_release();
    ce_runtime_release();
    delete privileges_;
    rpc_api_destroy();
  }

  // A client identified by its first message as kind, its answers read.
  int Client(uid_t uid, u32 kind) {
    const int fd = identified_client(scanner_, uid, kind);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // Every message fd gets before the answer to a connection check sent now.
  static std::vector<Reply> UntilChecked(int fd) {
    EXPECT_TRUE(write_all(fd, frame({0, 1, 77, 0, 0, 0})));
    std::vector<Reply> seen;
    for (Reply reply = read_reply(fd); !reply.words.empty(); reply = read_reply(fd)) {
      if (reply.Word(1) == 1 && reply.Word(2) == 77) break;
      seen.push_back(reply);
    }
    return seen;
  }

  static void Ask(int fd, u32 type, u8 value, u32 size = 28, u32 component = kGuiId) {
    std::string request = frame({0, type, 5, component, 0, 0, value});
    request.resize(size);
    memcpy(&request[0], &size, 4);
    ASSERT_TRUE(write_all(fd, request));
  }

  Scanner scanner_{1, 0, 0};
  RootOnlyPrivileges *privileges_ = nullptr;
};

TEST_F(PresentationMode, DesktopRequestsReachEveryDesktopClientAndOthersAreRefused) {
  Start(true);
  const int gui = Client(kOtherUser, kGuiId);
  const int other_gui = Client(0, kGuiId);
  const int cli = Client(0, kCliId);

  // Every desktop client hears of every change.
  const auto expect_broadcast = [&](u32 active, u32 fullscreen) {
    for (int fd : {gui, other_gui})
      EXPECT_EQ(words_of(read_reply(fd), 7), broadcast(active, fullscreen));
  };
  Ask(gui, 88, 1);
  expect_broadcast(1, 0);
  EXPECT_TRUE(presentation_mode_active());

  // Another kind of client, even root's, changes nothing.
  for (u32 type : {88u, 89u}) {
    Ask(cli, type, type == 88 ? 0 : 1, 28, kCliId);
    const Reply refused = read_reply(cli);
    EXPECT_EQ(refused.Word(1), type);
    EXPECT_EQ(refused.Word(5), 24u);
    const Event record = error_record(refused);
    EXPECT_EQ(record.id, 0x1510007Bu);
    EXPECT_NE(record.text.find(core_requests_testing::errno_reason_line(EPERM)), std::string::npos)
        << record.text;
  }
  EXPECT_TRUE(presentation_mode_active());
  EXPECT_EQ(presentation_mode_status().fullscreen, 0u);
  EXPECT_TRUE(UntilChecked(gui).empty());

  // A full-screen program while the requested period runs.
  Ask(other_gui, 89, 1);
  expect_broadcast(1, 1);
  // The period's end with the program still full screen: still active.
  test_now = kT + 5 * 60;
  presentation_mode_update();
  expect_broadcast(1, 1);
  EXPECT_EQ(presentation_mode_status().state, PRESENTATION_FULLSCREEN);
  // The program leaves full screen: off.
  Ask(gui, 89, 0);
  expect_broadcast(0, 0);
  EXPECT_FALSE(presentation_mode_active());

  // An update that changes nothing sends nothing but refreshes the status.
  const int before = refreshes;
  presentation_mode_update();
  EXPECT_EQ(refreshes, before + 1);
  EXPECT_TRUE(UntilChecked(gui).empty());
  EXPECT_TRUE(UntilChecked(other_gui).empty());

  // A request of 24 bytes is refused by the handler.
  Ask(gui, 88, 1, 24);
  const Event record = error_record(read_reply(gui));
  EXPECT_EQ(record.id, 0x1510007Bu);
  EXPECT_NE(record.text.find("ENABLE_PRESENTATION_MODE"), std::string::npos) << record.text;
  EXPECT_FALSE(presentation_mode_active());
}

TEST_F(PresentationMode, WithoutTheFeatureNothingIsTaken) {
  Start(false);
  const int gui = Client(kOtherUser, kGuiId);
  const struct {
    u32 type;
    const char *name;
  } requests[] = {{88, "ENABLE_PRESENTATION_MODE"}, {89, "ENABLE_FULLSCREEN_MODE"}};
  for (const auto &r : requests) {
    Ask(gui, r.type, 1);
    const Reply refused = read_reply(gui);
    EXPECT_EQ(refused.Word(1), r.type);
    const Event record = error_record(refused);
    EXPECT_EQ(record.id, 0x1510007Bu);
    EXPECT_NE(record.text.find(r.name), std::string::npos) << record.text;
  }
  presentation_mode_update();
  EXPECT_FALSE(presentation_mode_active());
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(UntilChecked(gui).empty());
}

}  // namespace
