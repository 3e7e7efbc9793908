// The halt and reboot choice through a recording runner, and the detached
// start itself with a harmless program.
#include "daemon/core/power_requests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "daemon/core/core_requests.h"
#include "daemon/core/core_requests_testutil.h"
#include "platform/proc/event_capture_testutil.h"

namespace {

std::vector<std::vector<std::string>> started;

// Copies every argument up to the terminating NULL, so the tests compare the whole vector and
// would notice an extra argument.
int record_start(const char *const *argv) {
  std::vector<std::string> args;
  for (; *argv; ++argv) args.emplace_back(*argv);
  started.push_back(args);
  return 0;
}

// Only 0 and 1 start something; 2 and -1 lie on either side of that range and must leave the
// record empty.
TEST(RebootOrHalt, ChoosesTheProgramByAction) {
  const struct {
    int action;
    std::vector<std::vector<std::string>> expected;
  } cases[] = {
      {0, {{"/sbin/halt"}}},
      {1, {{"/sbin/reboot"}}},
      {2, {}},
      {-1, {}},
  };
  const power_command_runner previous = power_set_command_runner(record_start);
  for (const auto &c : cases) {
    started.clear();
    reboot_or_halt(c.action, 0, nullptr);
    EXPECT_EQ(started, c.expected) << c.action;
  }
  // The setter returns the runner it replaces, so putting the old one back also proves that the
  // recorder was installed throughout.
  EXPECT_EQ(power_set_command_runner(previous), record_start);
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp.
std::vector<long> stat_fields(const std::string &line) {
  // Splits at single spaces: "812 1 812" gives 812, 1 and 812. Two spaces in a row or a word that
  // is no number would make std::stol throw.
  std::vector<long> values;
  for (size_t at = 0; at < line.size();) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    values.push_back(std::stol(line.substr(at, end - at)));
    at = end + 1;
  }
  return values;
}

TEST(PowerRunDetached, StartsTheProgramInItsOwnGroupOutsideTheCaller) {
  // The pipe is made without close-on-exec because the script writes to its inherited end by
  // number through /dev/fd.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // The program writes its pid, parent pid and process group into the pipe.
  const std::string script =
      "read -r pid comm state ppid pgrp rest < /proc/$$/stat; "
      "echo \"$pid $ppid $pgrp\" > /dev/fd/" +
      std::to_string(report[1]);
  const char *const argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  EXPECT_EQ(power_run_detached(argv), 0);
  // The caller's write end has to go before the loop below, which ends only at end of file, when
  // no process holds a write end any longer.
  close(report[1]);

  std::string line;
  char buf[128];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
  close(report[0]);
  ASSERT_FALSE(line.empty()) << "the program did not run";
  const std::vector<long> fields = stat_fields(line.substr(0, line.find('\n')));
  ASSERT_EQ(fields.size(), 3u) << line;
  // The script reports pid, parent and group in that order. A group leader's group id equals its
  // own pid.
  EXPECT_EQ(fields[2], fields[0]) << "leads its own process group";
  EXPECT_NE(fields[1], static_cast<long>(getpid())) << "is not the caller's child";
}

// The access check fails in the calling process before anything is forked, so the event is written
// here and can be captured.
TEST(PowerRunDetached, AProgramThatCannotRunIsReported) {
  EventCapture events;
  const char *const argv[] = {"/nonexistent/sbin/halt", nullptr};
  EXPECT_EQ(power_run_detached(argv), 1);
  EXPECT_EQ(events.Count(0x1510004F), 1u);
}

TEST(PowerRequests, ActionAfterScanRequestsSendNothingAndShortHaltRequestsAreRefused) {
  core_requests_testing::HandlerClient client;
  // Replaces the default runner so that a request acted on by mistake is recorded and cannot
  // reboot the machine running the test.
  const power_command_runner previous = power_set_command_runner(record_start);
  started.clear();
  for (u32 type : {90u, 91u, 93u}) {
    // The last word is 1, which would mean a reboot in a halt request; these handlers must ignore
    // it.
    const auto request = core_requests_testing::message({0, type, type, 0x200010F, 0, 0, 1});
    action_after_scan_request(client.con(), core_requests_testing::header_of(request));
  }
  action_after_scan_idle_request();
  client.ExpectNothingSent(92);

  // Six words end at index 5, so the action at index 6 cannot be read. The handler answers with
  // EINVAL and returns before it reaches the runner.
  const auto request = core_requests_testing::message({0, 95, 7, 0x200010F, 0, 0});
  reboot_or_halt_request(client.con(), core_requests_testing::header_of(request));
  const auto error = core_requests_testing::error_reply(client.Receive());
  EXPECT_EQ(error.type, 95u);
  EXPECT_EQ(error.handle, 7u);
  EXPECT_EQ(error.event_id, 0x1510007Bu);
  EXPECT_NE(error.lines.find(core_requests_testing::errno_reason_line(EINVAL)), std::string::npos)
      << error.lines;
  // Covers the whole test: neither the after-scan requests nor the short one started a program.
  EXPECT_TRUE(started.empty());
  power_set_command_runner(previous);
}

}  // namespace
