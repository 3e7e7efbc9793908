// The first pass's role rule and what the second pass records.
#include "daemon/cmdline/daemon_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pass 1 over a command line -> the role it leaves.
int role_after(std::vector<std::string> words) {
  // The program name takes slot 0, as in a real argv, so the words under test start at index 1.
  words.insert(words.begin(), "trov_daemon");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  // The role is a global shared by the whole run. Setting it to 1 before each parse means that a 0
  // afterwards was written by the pass and not left by an earlier call.
  ug_is_daemon_process = 1;
  daemon_parse_cmdline(static_cast<int>(argv.size()), argv.data(), option_pass1);
  return ug_is_daemon_process;
}

TEST(DaemonOptions, OnlyPrefixEbaseAndStopKeepTheManagerRole) {
  EXPECT_EQ(role_after({}), 1);
  EXPECT_EQ(role_after({"--prefix", "/r", "--ebase", "/e", "--stop-scan-process"}), 1);
  EXPECT_STREQ(daemon_opts.root_prefix, "/r");
  EXPECT_STREQ(daemon_opts.engine_base, "/e");
  // An option the table does not know and a bare word count as one-shot runs too, just like the
  // known options here.
  for (const char *word : {"--scan-process", "--help", "--version", "--copyright", "--status",
                           "--bogus", "stray"})
    EXPECT_EQ(role_after({word}), 0) << word;
  EXPECT_TRUE(daemon_opts.copyright);
}

TEST(DaemonOptions, SecondPassRecordsValues) {
  // The 300 characters exceed the 256-byte info field, so the test expects the first 255, with the
  // last byte left for the NUL.
  const std::string long_info(300, 'i');
  std::vector<std::string> words = {"trov_daemon", "--info", long_info, "--report", "t",
                                    "--report-domain", "d", "--isinprivgrps", "root",
                                    "--rtp", "enable", "--scan-process"};
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  daemon_parse_cmdline(static_cast<int>(argv.size()), argv.data(), daemon_option_handler);
  EXPECT_EQ(std::string(daemon_opts.info), long_info.substr(0, 255));
  EXPECT_STREQ(daemon_opts.report_template, "t");
  EXPECT_STREQ(daemon_opts.report_domain, "d");
  EXPECT_STREQ(daemon_opts.privileged_group_user, "root");
  // A fatal check, because the next lines dereference the command.
  ASSERT_NE(daemon_opts.command, nullptr);
  EXPECT_STREQ(daemon_opts.command->Name(), "Rtp");
  EXPECT_TRUE(static_cast<Rtp *>(daemon_opts.command)->enable);
  EXPECT_EQ(ug_is_daemon_process, 0);
}

}  // namespace
