// The daemon core's own handlers reached through the dispatcher by clients
// of different users; halt and reboot go to a recording runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/auth/testing/root_only_privileges.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/core/power_requests.h"
#include "daemon/dispatch/scanner_testing.h"

namespace {

using namespace scanner_testing;

constexpr uid_t kOtherUser = 65534;

std::mutex ran_mutex;
std::vector<std::string> ran;

int record_program(const char *const *argv) {
  std::lock_guard<std::mutex> hold(ran_mutex);
  ran.emplace_back(argv[0]);
  return 0;
}

std::vector<std::string> programs_run() {
  std::lock_guard<std::mutex> hold(ran_mutex);
  return ran;
}

class CoreRequests : public testing::Test {
 protected:
  void SetUp() override { saved_ = power_set_command_runner(record_program); }
  void TearDown() override { power_set_command_runner(saved_); }

  power_command_runner saved_ = nullptr;
  Scanner scanner_{1, 0, 0};
  // After the scanner, which resets the engine once for its settings.
  RootOnlyPrivileges privileges_;
};

TEST_F(CoreRequests, HaltAndRebootOnlyForPrivilegedClients) {
  // Another user is refused with EPERM and nothing runs.
  const Reply refused = request_as(scanner_, kOtherUser, frame({0, 95, 3, kCliId, 0, 0, 0}));
  ASSERT_FALSE(refused.words.empty());
  EXPECT_EQ(refused.words[1], 95u);
  EXPECT_EQ(refused.words[5], 24u);
  const Event record = error_record(refused);
  EXPECT_EQ(record.id, 0x1510007Bu);
  EXPECT_TRUE(programs_run().empty());

  // Root is privileged: no answer, the program runs.
  const int fd = scanner_.Connect();
  ASSERT_TRUE(write_all(fd, frame({0, 95, 4, kCliId, 0, 0, 1}) + frame({0, 1, 5, kCliId, 0, 0})));
  EXPECT_EQ(read_reply(fd).words, (std::vector<u32>{24, 1, 5, 0, 0, 0}));
  EXPECT_EQ(programs_run(), (std::vector<std::string>{"/sbin/reboot"}));
}

TEST_F(CoreRequests, SystemInformationAndProcessPathAreAnswered) {
  const int fd = scanner_.Connect();
  ASSERT_TRUE(write_all(fd, frame({0, 40, 6, kCliId, 0, 0})));
  const Reply info = read_reply(fd);
  ASSERT_FALSE(info.words.empty());
  EXPECT_EQ(info.words[1], 40u);
  EXPECT_EQ(info.words[2], 6u);
  EXPECT_EQ(info.words[5], 0u);

  // Word 6 points at a 4-byte process reference inside the message.
  ASSERT_TRUE(write_all(fd, frame({0, 53, 7, 0x2000200, 0, 0, 28, 0xABCD})));
  const Reply path = read_reply(fd);
  ASSERT_FALSE(path.words.empty());
  EXPECT_EQ(path.words[1], 53u);
  EXPECT_EQ(path.words[5], 0u);
  // A reference past the end is refused with the error reply.
  ASSERT_TRUE(write_all(fd, frame({0, 53, 8, 0x2000200, 0, 0, 26})));
  const Reply bad = read_reply(fd);
  EXPECT_EQ(bad.words[1], 53u);
  EXPECT_EQ(bad.words[5], 24u);
}

// The request as a worker takes it from the queue, through the dispatcher
// on the test's thread.
void dispatch(core_requests_testing::HandlerClient &client, const std::vector<u8> &message) {
  auto *request = new DaemonReq(client.con(), message.data(), static_cast<u32>(message.size()),
                                nullptr, nullptr, 0, daemon_next_sequence(), 0);
  dispatch_request(-1, request, nullptr, nullptr);
  request->Unref();
}

TEST(RebootOrHaltRequest, OnlyPrivilegedClientsReachTheRunner) {
  RootOnlyPrivileges privileges;
  const struct {
    const char *what;
    uid_t peer;
    u32 action;
    std::vector<std::string> started;
    bool refused;
  } cases[] = {
      {"root asks for a reboot", 0, 1, {"/sbin/reboot"}, false},
      {"root asks for a halt", 0, 0, {"/sbin/halt"}, false},
      {"root asks for something else", 0, 2, {}, false},
      {"another user asks for a reboot", kOtherUser, 1, {}, true},
      {"another user asks for a halt", kOtherUser, 0, {}, true},
  };
  const power_command_runner previous = power_set_command_runner(record_program);
  for (const auto &c : cases) {
    core_requests_testing::HandlerClient client(c.peer);
    {
      std::lock_guard<std::mutex> hold(ran_mutex);
      ran.clear();
    }
    dispatch(client, core_requests_testing::message({0, 95, 40, 0x2000604, 0, 0, c.action}));
    EXPECT_EQ(programs_run(), c.started) << c.what;
    if (c.refused) {
      const auto error = core_requests_testing::error_reply(client.Receive());
      EXPECT_EQ(error.type, 95u) << c.what;
      EXPECT_EQ(error.handle, 40u) << c.what;
      EXPECT_EQ(error.event_id, 0x1510007Bu) << c.what;
      EXPECT_NE(error.lines.find(core_requests_testing::errno_reason_line(EPERM)),
                std::string::npos)
          << c.what << error.lines;
    }
    client.ExpectNothingSent(41);
  }
  power_set_command_runner(previous);
}

// Who may pass records to the disk logs: the "mac" and "pfw" agents under
// any user, other clients only when privileged.
TEST(PassLogRequest, OnlyTheAgentsAndPrivilegedClientsMayPassRecords) {
  RootOnlyPrivileges privileges;
  const struct {
    const char *what;
    uid_t peer;
    u32 kind;  // 0: not identified
    bool refused;
  } cases[] = {
      {"pfw agent of another user", kOtherUser, CLIENT_ID_PFW, false},
      {"mac agent of another user", kOtherUser, CLIENT_ID_MAC, false},
      {"privileged console", 0, CLIENT_ID_SYSCON, false},
      {"desktop client of another user", kOtherUser, CLIENT_ID_GUI, true},
      {"unidentified client of another user", kOtherUser, 0, true},
  };
  for (const auto &c : cases) {
    core_requests_testing::HandlerClient client(c.peer);
    if (c.kind) client.Identify(c.kind);
    dispatch(client, core_requests_testing::message({0, 49, 12, c.kind, 0, 0, 9, 32}, "rec"));
    if (c.refused) {
      const auto error = core_requests_testing::error_reply(client.Receive());
      EXPECT_EQ(error.type, 49u) << c.what;
      EXPECT_EQ(error.handle, 12u) << c.what;
      EXPECT_EQ(error.event_id, 0x1510007Bu) << c.what;
      EXPECT_NE(error.lines.find(core_requests_testing::errno_reason_line(EPERM)),
                std::string::npos)
          << c.what << error.lines;
    }
    client.ExpectNothingSent(13);
  }
}

}  // namespace
