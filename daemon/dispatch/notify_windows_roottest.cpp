// Desktop windows through the scanner's client side: the alert and action
// windows reach the desktop clients that may see the user's items, their
// answers come back through the dispatcher, and only those desktops'
// answers count. Windows wait through the test's short time-outs.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "daemon/core/notify_windows.h"
#include "daemon/core/presentation_mode.h"
#include "daemon/dispatch/desktop_windows_testing.h"
#include "daemon/dispatch/scanner_testing.h"

namespace {

using namespace scanner_testing;

constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;
constexpr u32 kAlert = 17;
constexpr u32 kAction = 18;
constexpr u32 kForeignAnswer = 0x1510010C;
constexpr u32 kBadRequest = 0x1510007B;
constexpr u32 kTooLong = 0x15100044;
constexpr u32 kAlertTimeout = 0x15100008;
constexpr u32 kActionTimeout = 0x15100004;

std::string body_of(const Reply &reply, u32 header) { return reply.bytes.substr(header); }

// An answer to window number: header of 8 words, then data, its offset and
// length in words 6 and 7 unless given.
std::string answer(u32 type, u32 number, const std::string &data, u32 offset = 32,
                   u32 length = 0xFFFFFFFF) {
  return frame({0, type, number, kGuiId, 0, 0, offset,
                length == 0xFFFFFFFF ? static_cast<u32>(data.size()) : length},
               data);
}

class NotifyWindows : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(settings_.KeysMade()); }

  // A client of uid identified as kind by a connection check.
  int Client(uid_t uid, u32 kind) {
    const int fd = identified_client(scanner_, uid, kind);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // The scanner's side of the connection of kind and uid (a reference the
  // caller gives back).
  DaemonCon *Con(u32 kind, uid_t uid) {
    return connection_of(scanner_, kind, uid);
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

  // The alert window for user on another thread: its result and answer.
  static std::future<std::pair<int, std::string>> Alert(uid_t user, u32 buffer_size = 16) {
    return std::async(std::launch::async, [user, buffer_size] {
      std::string out(buffer_size, '\0');
      const int rc = show_alert_window(static_cast<int>(user), "window", 6, &out[0], buffer_size);
      return std::make_pair(rc, out);
    });
  }

  // The action window on another thread working for con.
  static std::future<std::pair<int, std::string>> Action(DaemonCon *con, u32 buffer_size = 16) {
    return std::async(std::launch::async, [con, buffer_size] {
      daemon_set_current_con(con);
      std::string out(buffer_size, '\0');
      u32 length = buffer_size;
      const int rc = show_action_window("act", 3, &out[0], &length);
      daemon_set_current_con(nullptr);
      out.resize(rc == 0 ? length : 0);
      return std::make_pair(rc, out);
    });
  }

  Scanner scanner_{2, 0, 0};
  DesktopWindowsSettings settings_;
};

TEST_F(NotifyWindows, AlertReachesTheUsersAndPrivilegedDesktopsAndTakesTheAnswer) {
  const int gui = Client(kUser, kGuiId);
  const int privileged_gui = Client(0, kGuiId);
  const int stranger_gui = Client(kOtherUser, kGuiId);
  const int cli = Client(0, kCliId);
  auto result = Alert(kUser);

  u32 number = 0;
  for (int fd : {gui, privileged_gui}) {
    const Reply window = read_reply(fd);
    number = window.Word(2);
    EXPECT_EQ(words_of(window, 8), (std::vector<u32>{38, kAlert, number, 0, 0, 0, 300, 0}));
    EXPECT_EQ(body_of(window, 32), "window");
  }
  EXPECT_NE(number, 0u);

  // Only the desktops that saw it may answer: a client that is no desktop
  // is refused, another user's desktop is dropped.
  ASSERT_TRUE(write_all(cli, answer(kAlert, number, "no")));
  const Reply refused = read_reply(cli);
  EXPECT_EQ(refused.Word(1), kAlert);
  EXPECT_EQ(error_record(refused).id, kForeignAnswer);
  ASSERT_TRUE(write_all(stranger_gui, answer(kAlert, number, "mine")));
  EXPECT_TRUE(wait_until([] { return count_events(kForeignAnswer) >= 1; }));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  ASSERT_TRUE(write_all(gui, answer(kAlert, number, "okay")));
  const auto [rc, out] = result.get();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out.substr(0, 5), std::string("okay\0", 5));
  for (int fd : {gui, privileged_gui})
    EXPECT_EQ(words_of(read_reply(fd), 8), (std::vector<u32>{32, kAlert, number, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(UntilChecked(stranger_gui).empty());
  EXPECT_TRUE(UntilChecked(cli).empty());
}

TEST_F(NotifyWindows, WithoutADesktopOrInPresentationModeNoWindowIsShown) {
  const int cli = Client(0, kCliId);
  EXPECT_EQ(Alert(kUser).get().first, 1);
  DaemonCon *con = Con(kCliId, 0);
  ASSERT_NE(con, nullptr);
  EXPECT_EQ(Action(con).get().first, 1);
  EXPECT_EQ(Action(nullptr).get().first, 1);
  EXPECT_TRUE(UntilChecked(cli).empty());

  const int gui = Client(kUser, kGuiId);
  ASSERT_TRUE(write_all(gui, frame({0, 88, 5, kGuiId, 0, 0, 1})));
  EXPECT_TRUE(wait_until([] { return presentation_mode_active(); }));
  EXPECT_EQ(Alert(kUser).get().first, 1);
  DaemonCon *gui_con = Con(kGuiId, kUser);
  ASSERT_NE(gui_con, nullptr);
  EXPECT_EQ(Action(gui_con).get().first, 1);
  for (const Reply &reply : UntilChecked(gui)) {
    EXPECT_NE(reply.Word(1), kAlert);
    EXPECT_NE(reply.Word(1), kAction);
  }
  gui_con->Unref();
  con->Unref();
}

TEST_F(NotifyWindows, AnswersThatDoNotFitGiveOneAndTheWindowCloses) {
  const int gui = Client(kUser, kGuiId);
  const struct {
    const char *what;
    std::string message;  // the answer, number filled in below
    u32 event;            // 0: none
  } cases[] = {
      {"length beyond the message", answer(kAlert, 0, "abcd", 32, 5), kBadRequest},
      {"offset beyond the message", answer(kAlert, 0, "abcd", 0xFFFFFFF0, 4), kBadRequest},
      {"longer than the buffer", answer(kAlert, 0, std::string(17, 'x')), kTooLong},
      {"empty", answer(kAlert, 0, ""), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int before = c.event ? count_events(c.event, "") : 0;
    auto result = Alert(kUser);
    const u32 number = read_reply(gui).Word(2);
    std::string message = c.message;
    memcpy(&message[8], &number, 4);
    ASSERT_TRUE(write_all(gui, message));
    EXPECT_EQ(result.get().first, 1);
    EXPECT_EQ(read_reply(gui).Word(0), 32u);  // the close message
    if (c.event) {
      EXPECT_EQ(count_events(c.event), before + 1);
    }
  }

  // A short answer is dropped with an event and no reply; the window goes on.
  auto result = Alert(kUser);
  const u32 number = read_reply(gui).Word(2);
  std::string short_answer = answer(kAlert, number, "ok");
  short_answer.resize(31);
  memcpy(&short_answer[0], "\x1f\0\0\0", 4);
  ASSERT_TRUE(write_all(gui, short_answer));
  EXPECT_TRUE(wait_until([] { return count_events(kBadRequest, "ALERTWIN") >= 1; }));
  ASSERT_TRUE(write_all(gui, answer(kAlert, number, "ok")));
  EXPECT_EQ(result.get().first, 0);
  EXPECT_EQ(read_reply(gui).Word(0), 32u);
}

TEST_F(NotifyWindows, TimedOutWindowsGiveOneAndLateAnswersAreDropped) {
  const int gui = Client(kUser, kGuiId);
  notify_alert_wait_ms = 20;
  notify_action_wait_ms = 20;
  auto alert = Alert(kUser);
  const u32 number = read_reply(gui).Word(2);
  EXPECT_EQ(alert.get().first, 1);
  EXPECT_EQ(words_of(read_reply(gui), 8), (std::vector<u32>{32, kAlert, number, 0, 0, 0, 0, 0}));
  EXPECT_EQ(count_events(kAlertTimeout), 1);
  // The late answer finds no wait; the next window is not answered by it.
  ASSERT_TRUE(write_all(gui, answer(kAlert, number, "late")));
  EXPECT_TRUE(UntilChecked(gui).empty());

  DaemonCon *con = Con(kGuiId, kUser);
  ASSERT_NE(con, nullptr);
  auto action = Action(con);
  read_reply(gui);
  EXPECT_EQ(action.get().first, 1);
  EXPECT_EQ(read_reply(gui).Word(1), kAction);
  EXPECT_EQ(count_events(kActionTimeout), 1);
  con->Unref();
}

TEST_F(NotifyWindows, ActionWindowAsksTheDesktopItWorksForOrItsUsersDesktops) {
  const int gui = Client(kUser, kGuiId);
  const int second_gui = Client(kUser, kGuiId);
  const int stranger_gui = Client(kOtherUser, kGuiId);
  const int cli = connect_as(scanner_, kUser);
  ASSERT_TRUE(write_all(cli, frame({0, 1, 1, kCliId, 0, 0})));
  read_reply(cli);

  // Working for a desktop client: that one alone is asked.
  DaemonCon *gui_con = Con(kGuiId, kUser);
  ASSERT_NE(gui_con, nullptr);
  auto result = Action(gui_con);
  pollfd both[2] = {{gui, POLLIN, 0}, {second_gui, POLLIN, 0}};
  ASSERT_GT(poll(both, 2, 60000), 0);
  const int asked = (both[0].revents & POLLIN) ? gui : second_gui;
  const Reply window = read_reply(asked);
  const u32 number = window.Word(2);
  EXPECT_EQ(words_of(window, 8), (std::vector<u32>{35, kAction, number, 0, 0, 0, 900, 0}));
  EXPECT_EQ(body_of(window, 32), "act");
  // Another user's desktop may not decide for this one.
  ASSERT_TRUE(write_all(stranger_gui, answer(kAction, number, "no")));
  EXPECT_TRUE(wait_until([] { return count_events(kForeignAnswer) >= 1; }));
  ASSERT_TRUE(write_all(asked, answer(kAction, number, "yes")));
  EXPECT_EQ(result.get(), std::make_pair(0, std::string("yes")));
  gui_con->Unref();
  // The other desktop of the user saw only the close.
  for (int fd : {gui, second_gui}) {
    const std::vector<Reply> seen = UntilChecked(fd);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(words_of(seen[0], 8), (std::vector<u32>{32, kAction, number, 0, 0, 0, 0, 0}));
  }

  // Working for a client that is no desktop: its user's desktops are asked.
  DaemonCon *cli_con = Con(kCliId, kUser);
  ASSERT_NE(cli_con, nullptr);
  result = Action(cli_con);
  u32 second_number = 0;
  for (int fd : {gui, second_gui}) {
    const Reply reply = read_reply(fd);
    second_number = reply.Word(2);
    EXPECT_EQ(reply.Word(6), 900u);
  }
  ASSERT_TRUE(write_all(second_gui, answer(kAction, second_number, "go")));
  EXPECT_EQ(result.get(), std::make_pair(0, std::string("go")));
  EXPECT_TRUE(UntilChecked(stranger_gui).empty());
  cli_con->Unref();
}

TEST_F(NotifyWindows, DetectionNoticeReachesEveryDesktop) {
  const int gui = Client(kUser, kGuiId);
  const int other_gui = Client(kOtherUser, kGuiId);
  const int cli = Client(0, kCliId);
  report_virus_box(42, "found it");
  for (int fd : {gui, other_gui}) {
    const Reply notice = read_reply(fd);
    EXPECT_EQ(words_of(notice, 7), (std::vector<u32>{37, 70, 0, 0, 0, 0, 42}));
    EXPECT_EQ(notice.bytes.substr(28), std::string("found it\0", 9));
  }
  EXPECT_TRUE(UntilChecked(cli).empty());
}

TEST_F(NotifyWindows, StopEndsAWaitingWindowAtOnce) {
  const int gui = Client(kUser, kGuiId);
  auto result = Alert(kUser);
  const u32 number = read_reply(gui).Word(2);
  notify_windows_stop();
  EXPECT_EQ(result.get().first, 1);
  EXPECT_EQ(words_of(read_reply(gui), 8), (std::vector<u32>{32, kAlert, number, 0, 0, 0, 0, 0}));
}

}  // namespace
