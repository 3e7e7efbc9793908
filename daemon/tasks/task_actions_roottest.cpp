// Shell-command tasks as root in the sandbox with its private /etc: the
// command runs under the external command user, created when missing, with
// that account's ids and home; an empty user runs it as the daemon.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "daemon/tasks/task_actions.h"
#include "platform/qor_file_testutil.h"

namespace {

std::string wait_for(const std::string &path) {
  for (int i = 0; i < 3000 && !file_test::exists(path + ".done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return file_test::exists(path) ? file_test::read_file(path) : "";
}

TEST(SchedShellCommandUser, RunsUnderTheExternalCommandUserCreatedWhenMissing) {
  file_test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  ASSERT_EQ(getpwnam("trovtask"), nullptr) << "the sandbox's /etc starts without it";
  struct Case {
    const char *user;
    const char *account;  // whose ids the command must have
  } cases[] = {{"trovtask", "trovtask"}, {"nobody", "nobody"}, {"", "root"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    const std::string out = dir / (std::string("out.") + c.account);
    run_shell_command(("{ id -u; id -g; printf '%s\\n' \"$HOME\"; } > " + out + "; : > " + out +
                       ".done")
                          .c_str(),
                      nullptr, c.user);
    const std::string seen = wait_for(out);
    const struct passwd *account = getpwnam(c.account);
    ASSERT_NE(account, nullptr);
    const std::string home = c.user[0] ? account->pw_dir : getenv("HOME") ? getenv("HOME") : "";
    EXPECT_EQ(seen, std::to_string(account->pw_uid) + "\n" + std::to_string(account->pw_gid) +
                        "\n" + home + "\n");
  }
}

}  // namespace
