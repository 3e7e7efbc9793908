// The daemon core's own handlers reached through the dispatcher by clients
// of different users; halt and reboot go to a recording runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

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

}  // namespace
