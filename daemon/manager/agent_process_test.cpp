// Agents as real child processes: the program path, the arguments and the
// exit of a child whose program cannot run.
#include "daemon/manager/agent_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "platform/qor_file_testutil.h"

namespace {

class AgentProcess : public testing::Test {
 protected:
  void SetUp() override {
    manager_launch_set({"/nonexistent/trov_daemon", dir_.path().c_str(), nullptr, nullptr, false});
  }
  void TearDown() override { manager_launch_set({}); }

  // A program "trov_<name>" that writes its arguments to "<name>.args" and
  // exits with code.
  void Program(const std::string &name, int code) {
    const std::string path = dir_.path() + "/trov_" + name;
    file_test::write_file(path, "#!/bin/sh\necho \"$@\" > \"$0.args\"\nexit " +
                                    std::to_string(code) + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  static int Reap(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }

  file_test::TempDir dir_;
};

TEST_F(AgentProcess, ProgramPath) {
  char path[256];
  ASSERT_TRUE(agent_program_path("scache", path, sizeof path));
  EXPECT_EQ(std::string(path), dir_.path() + "/trov_scache");
  char small[8];
  EXPECT_FALSE(agent_program_path("scache", small, sizeof small)) << "cut paths are refused";
  EXPECT_FALSE(agent_program_path("fac", path, sizeof path)) << "no on-access agent type";
  EXPECT_FALSE(agent_program_path(nullptr, path, sizeof path));
}

TEST_F(AgentProcess, StartsTheProgramWithItsArguments) {
  Program("probe", 7);
  time_t started = 0;
  u32 count = 5;
  const char *const args[] = {"--one", "two", nullptr};
  const pid_t pid = start_agent("probe", args, 0, &started, &count);
  ASSERT_GT(pid, 0);
  EXPECT_NE(started, 0);
  EXPECT_EQ(count, 0u);
  const int status = Reap(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(file_test::read_file(dir_.path() + "/trov_probe.args"), "--one two\n");
}

TEST_F(AgentProcess, ProgramThatCannotRunEndsTheChildWith69) {
  const pid_t pid = start_agent("missing", nullptr, 0, nullptr, nullptr);
  ASSERT_GT(pid, 0);
  const int status = Reap(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 69);
}

TEST_F(AgentProcess, ScannerThatCannotRunEndsTheChildWith71) {
  const int status = Reap(start_scanner_process());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 71);
}

TEST_F(AgentProcess, NoProgramPathEndsTheManager) {
  EXPECT_EXIT(start_agent("fac", nullptr, 0, nullptr, nullptr), testing::ExitedWithCode(69), "");
}

}  // namespace
