// The status message's presentation flags through the dispatcher: the
// desktop client's full-screen reports (89) and presentation requests (88)
// give 0, 16, 32 or 48, the full-screen answer outlives the observer's
// release, and without the feature the flags are 0.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/core/presentation_mode.h"
#include "daemon/dispatch/scanner_testing.h"
#include "daemon/observers/core_steps.h"
#include "daemon/stats/status_record.h"
#include "platform/qor_file_testutil.h"

namespace {

using namespace scanner_testing;

constexpr unsigned kFlagsWord = 23;

void no_refresh(u32, DaemonCon *) {}

class PresentationFlags : public testing::Test {
 protected:
  void SetUp() override {
    status_init_at((dir_.path() + "/status.dat").c_str(), 0, nullptr);
  }
  void Start(bool feature) {
    fake_engine::Reset(json_pack("{s:{s:{s:{s:{s:b}}}}, s:{s:{s:{s:i, s:b}}}}", "runtime",
                                 "settings", "features", "presentation_mode", "enabled", feature,
                                 "daemon", "settings", "presentation_mode", "timeout", 0,
                                 "auto_in_fullscreen", false));
    rpc_daemon_create("TROV", nullptr, nullptr);
    privileges_ = new RootOnlyPrivileges();
    ce_runtime_attach_nowatch();
    presentation_mode_attach(no_refresh);
  }
  void Stop() {
    ce_presentation_mode_release();
    ce_runtime_release();
    delete privileges_;
    privileges_ = nullptr;
    rpc_api_destroy();
  }
  void TearDown() override { Stop(); }

  int Gui() {
    const int fd = identified_client(scanner_, 0, kGuiId);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Sends the request and waits for a broadcast that shows it was taken:
  // a report of 2 changes nothing and is followed by a request to present,
  // which the one worker takes after it and which is always broadcast.
  static void Ask(int fd, u32 type, u8 value) {
    EXPECT_TRUE(write_all(fd, frame({0, type, 5, kGuiId, 0, 0, value})));
    if (type == 89 && value == 2) return Ask(fd, 88, 1);
    for (Reply reply = read_reply(fd); !reply.words.empty(); reply = read_reply(fd))
      if (reply.Word(1) == 88) return;
    ADD_FAILURE() << "no broadcast";
  }
  // The flags word of the status message fd asks for now.
  static u32 Flags(int fd) {
    EXPECT_TRUE(write_all(fd, frame({0, 7, 71, kGuiId, 0, 0})));
    for (Reply reply = read_reply(fd); !reply.words.empty(); reply = read_reply(fd))
      if (reply.Word(1) == 7 && reply.Word(2) == 71) return reply.Word(kFlagsWord);
    ADD_FAILURE() << "no status message";
    return ~0u;
  }

  file_test::TempDir dir_;
  Scanner scanner_{1, 0, 0};
  RootOnlyPrivileges *privileges_ = nullptr;
};

TEST_F(PresentationFlags, ReportsAndRequestsOfTheDesktopClientSetThem) {
  Start(true);
  const int gui = Gui();
  EXPECT_EQ(Flags(gui), 0u);
  const struct {
    u32 type;
    u8 value;
    u32 flags;
  } steps[] = {
      {89, 1, 32},               // a program runs full screen
      {88, 1, 48},               // and the user presents
      {89, 0, 16},               // the program leaves full screen
      {89, 1, 48}, {89, 2, 48},  // 2 leaves the report as it was (then 88 1)
      {89, 5, 16},               // anything but 1 clears it
      {88, 0, 0},  {89, 1, 32},
  };
  for (const auto &step : steps) {
    Ask(gui, step.type, step.value);
    EXPECT_EQ(Flags(gui), step.flags) << step.type << " " << int{step.value};
  }

  // The release keeps the last report; presentation is then inactive.
  ce_presentation_mode_release();
  ce_presentation_mode_release();
  EXPECT_TRUE(fullscreen_mode_active());
  EXPECT_FALSE(presentation_mode_active());
  EXPECT_EQ(Flags(gui), 32u);

  // Without the feature the flags are 0 while the report stands.
  Stop();
  Start(false);
  EXPECT_TRUE(fullscreen_mode_active());
  EXPECT_EQ(Flags(gui), 0u);
}

}  // namespace
