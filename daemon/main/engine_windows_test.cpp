// Windows an engine module opens: the scripted scanner module asks its host
// for the alert and action services, as a module does, and the daemon's hooks
// show them on the desktop clients of the scanner's client side, hand the
// desktop's answer back to the module and close the window. The desktops are
// this test's own user's; which desktops may see a window is the window
// tests' concern.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <type_traits>
#include <vector>

#include "daemon/core/notify_windows.h"
#include "daemon/dispatch/desktop_windows_testing.h"
#include "daemon/dispatch/scanner_testing.h"
#include "daemon/main/engine_hooks.h"
#include "engine/host/instance_services_testutil.h"
#include "engine/services/service_result.h"

namespace {

using namespace scanner_testing;

constexpr u32 kAlertService = 804;
constexpr u32 kActionService = 809;
constexpr u32 kAlert = 17;
constexpr u32 kAction = 18;
constexpr u32 kAlertProperty = 328689;
constexpr u32 kForeignAnswer = 0x1510010C;
constexpr u32 kActionTimeout = 0x15100004;

std::string answer(u32 type, u32 number, const std::string &data) {
  return frame({0, type, number, kGuiId, 0, 0, 32, static_cast<u32>(data.size())}, data);
}

// One argument word of a module operation.
template <typename T>
void *arg(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return const_cast<void *>(static_cast<const void *>(value));
  } else {
    return reinterpret_cast<void *>(static_cast<u64>(value));
  }
}

// What the module got back from a window service: its result and the answer.
struct ModuleCall {
  u32 result;
  std::string answer;
};

class EngineWindows : public instance_test::ScannerInstance {
 protected:
  void SetUp() override {
    ScannerInstance::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Built first: the scanner's settings snapshot starts from empty settings.
    scanner_ = std::make_unique<Scanner>(2, 0, 0);
    settings_ = std::make_unique<DesktopWindowsSettings>();
    ASSERT_TRUE(settings_->KeysMade());
    engine_hooks_install();
  }
  void TearDown() override {
    scanner_.reset();
    engine_hooks_clear();
    settings_.reset();
    ScannerInstance::TearDown();
  }

  // A client of this test's user identified as kind.
  int Client(u32 kind) {
    const int fd = identified_client(*scanner_, 0, kind);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // The scanner's side of the first connection of kind (a reference the
  // caller gives back).
  DaemonCon *Con(u32 kind) { return connection_of(*scanner_, kind, getuid()); }

  // The scanner module asks its host for the alert window about an object
  // whose alert property names user, on another thread.
  std::future<ModuleCall> ModuleAlert(uid_t user) {
    delivery_->property_value = user;
    return std::async(std::launch::async, [this] {
      std::string out(16, '\0');
      const u32 result = engine_scanner_call(instance_, engine_op_13002, arg(kAlertService),
                                             arg(0x51), arg("alert"), arg(5), arg(out.data()),
                                             arg(out.size()), nullptr, nullptr, nullptr);
      return ModuleCall{result, out};
    });
  }

  // The scanner module asks for the action window while this thread works
  // for con, as a scan or session request's thread does.
  std::future<ModuleCall> ModuleAction(DaemonCon *con) {
    return std::async(std::launch::async, [this, con] {
      daemon_set_current_con(con);
      std::string out(16, '\0');
      u32 length = static_cast<u32>(out.size());
      const u32 result =
          engine_scanner_call(instance_, engine_op_13002, arg(kActionService), arg(0), arg(0),
                              arg("act"), arg(3), arg(out.data()), arg(&length), nullptr, nullptr);
      daemon_set_current_con(nullptr);
      out.resize(result == SVC_OK ? length : 0);
      return ModuleCall{result, out};
    });
  }

  std::unique_ptr<Scanner> scanner_;
  std::unique_ptr<DesktopWindowsSettings> settings_;
};

TEST_F(EngineWindows, AlertAboutAnObjectReachesTheDesktopAndTheAnswerReachesTheModule) {
  const int gui = Client(kGuiId);
  const int cli = Client(kCliId);
  auto call = ModuleAlert(getuid());

  const Reply window = read_reply(gui);
  const u32 number = window.Word(2);
  EXPECT_EQ(words_of(window, 8), (std::vector<u32>{37, kAlert, number, 0, 0, 0, 300, 0}));
  EXPECT_EQ(window.bytes.substr(32), "alert");
  EXPECT_EQ(delivery_->last_property, kAlertProperty);

  // A client that is no desktop cannot answer it.
  ASSERT_TRUE(write_all(cli, answer(kAlert, number, "mine")));
  EXPECT_EQ(error_record(read_reply(cli)).id, kForeignAnswer);
  ASSERT_TRUE(write_all(gui, answer(kAlert, number, "okay")));
  const ModuleCall got = call.get();
  EXPECT_EQ(got.result, u32{SVC_OK});
  EXPECT_EQ(got.answer.substr(0, 5), std::string("okay\0", 5));
  EXPECT_EQ(words_of(read_reply(gui), 8), (std::vector<u32>{32, kAlert, number, 0, 0, 0, 0, 0}));
}

TEST_F(EngineWindows, ActionWindowGoesOnlyToTheDesktopTheThreadWorksFor) {
  const int gui = Client(kGuiId);
  DaemonCon *con = Con(kGuiId);
  ASSERT_NE(con, nullptr);
  const int other_gui = Client(kGuiId);

  auto call = ModuleAction(con);
  const Reply window = read_reply(gui);
  const u32 number = window.Word(2);
  EXPECT_EQ(words_of(window, 8), (std::vector<u32>{35, kAction, number, 0, 0, 0, 900, 0}));
  EXPECT_EQ(window.bytes.substr(32), "act");
  ASSERT_TRUE(write_all(gui, answer(kAction, number, "skip")));
  const ModuleCall got = call.get();
  EXPECT_EQ(got.result, u32{SVC_OK});
  EXPECT_EQ(got.answer, "skip");
  // The close goes to every desktop of the user; the window itself went to
  // the asking desktop alone.
  for (int fd : {gui, other_gui}) {
    EXPECT_EQ(words_of(read_reply(fd), 8), (std::vector<u32>{32, kAction, number, 0, 0, 0, 0, 0}));
  }
  con->Unref();
}

TEST_F(EngineWindows, ModuleGetsAFailureWhenNoDesktopAnswers) {
  // No desktop at all: the alert fails at once.
  EXPECT_EQ(ModuleAlert(getuid()).get().result, u32{SVC_CALLBACK_FAILED});

  // A desktop that lets the window time out.
  const int gui = Client(kGuiId);
  DaemonCon *con = Con(kGuiId);
  ASSERT_NE(con, nullptr);
  notify_action_wait_ms = 20;
  auto call = ModuleAction(con);
  const u32 number = read_reply(gui).Word(2);
  EXPECT_EQ(call.get().result, u32{SVC_CALLBACK_FAILED});
  EXPECT_EQ(words_of(read_reply(gui), 8), (std::vector<u32>{32, kAction, number, 0, 0, 0, 0, 0}));
  EXPECT_EQ(count_events(kActionTimeout), 1);

  // The thread works for nobody: no window.
  EXPECT_EQ(ModuleAction(nullptr).get().result, u32{SVC_CALLBACK_FAILED});
  con->Unref();
}

}  // namespace
