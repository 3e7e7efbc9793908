// The halt and reboot request reaches the (recording) runner only for a
// privileged client: root's connection is privileged, another user's not.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "daemon/core/core_requests.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/core/power_requests.h"

namespace {

std::vector<std::string> started;

// Keeps only the program's path and reports success, so nothing is executed.
int record_start(const char *const *argv) {
  started.emplace_back(argv[0]);
  return 0;
}

TEST(RebootOrHaltRequest, OnlyPrivilegedClientsReachTheRunner) {
  constexpr uid_t kNobody = 65534;
  // An empty started list means the runner was not called. Action 2 from root is such a case
  // without an error reply, because reboot_or_halt ignores values other than 0 and 1.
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
      {"another user asks for a reboot", kNobody, 1, {}, true},
      {"another user asks for a halt", kNobody, 0, {}, true},
  };
  // Must be in place before the first request: this test runs as root, and the default runner
  // would really halt or reboot the machine.
  const power_command_runner previous = power_set_command_runner(record_start);
  for (const auto &c : cases) {
    core_requests_testing::HandlerClient client(c.peer);
    // The list is global and would otherwise carry over the previous case's program.
    started.clear();
    // Counted from 0, word 1 is the message type, word 2 the handle that an error reply repeats,
    // and word 6 the action the handler reads.
    const auto request = core_requests_testing::message({0, 95, 40, 0x2000604, 0, 0, c.action});
    reboot_or_halt_request(client.con(), core_requests_testing::header_of(request));
    EXPECT_EQ(started, c.started) << c.what;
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

}  // namespace
