// Agents as real child processes: the program path, the arguments and the
// exit of a child whose program cannot run.
#include "daemon/manager/agent_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "daemon/onaccess/onaccess_device.h"
#include "platform/install_paths.h"
#include "platform/qor_file_testutil.h"

namespace {

// Points the global install record at a temporary directory, so that start_agent finds the shell
// scripts written there as agent programs. TearDown puts the globals back for the next test.
class AgentProcess : public testing::Test {
 protected:
  void SetUp() override {
    // No program at this path: a scanner start forks and then fails in execv.
    manager_launch_set({"/nonexistent/trov_daemon", nullptr, nullptr, false});
    library_ = dir_.path();
    // The slot points into library_'s own buffer, so the string must not change while the record
    // is in use.
    dirs_.slot[INSTALL_DIR_ELIB] = library_.data();
    saved_dirs_ = ug_install_dirs;
    ug_install_dirs = &dirs_;
  }
  void TearDown() override {
    manager_launch_set({});
    ug_install_dirs = saved_dirs_;
    ug_fac_agent_type = nullptr;
  }

  // A program "trov_<name>" that writes its arguments to "<name>.args" and
  // exits with code.
  void Program(const std::string &name, int code) {
    const std::string path = dir_.path() + "/trov_" + name;
    // $0 is the script's full path, so the arguments of "probe" land in "trov_probe.args" beside
    // it.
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
  std::string library_;
  install_dirs dirs_{};
  install_dirs *saved_dirs_ = nullptr;
};

TEST_F(AgentProcess, ProgramPath) {
  char path[256];
  ASSERT_EQ(agent_program_path("scache", path, sizeof path), path);
  EXPECT_EQ(std::string(path), dir_.path() + "/trov_scache");
  // "trov_scache" alone needs 12 bytes with its NUL, so 8 cannot hold the path.
  char small[8];
  EXPECT_EQ(agent_program_path("scache", small, sizeof small), nullptr) << "cut paths are refused";
  EXPECT_EQ(agent_program_path("fac", path, sizeof path), nullptr) << "no on-access agent type";
  ug_fac_agent_type = "kac";
  ASSERT_EQ(agent_program_path("fac", path, sizeof path), path);
  EXPECT_EQ(std::string(path), dir_.path() + "/trov_kac");
  EXPECT_EQ(agent_program_path(nullptr, path, sizeof path), nullptr);
  ug_install_dirs = nullptr;
  EXPECT_EQ(agent_program_path("scache", path, sizeof path), nullptr);
}

TEST_F(AgentProcess, StartsTheProgramWithItsArguments) {
  Program("probe", 7);
  time_t started = 0;
  // Not 0, so that the reset by start_agent shows.
  u32 count = 5;
  const char *const args[] = {"--one", "two", nullptr};
  const pid_t pid = start_agent("probe", args, 0, &started, &count);
  ASSERT_GT(pid, 0);
  EXPECT_NE(started, 0);
  EXPECT_EQ(count, 0u);
  // Reaped before the file is read: by then the script has written it.
  const int status = Reap(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(file_test::read_file(dir_.path() + "/trov_probe.args"), "--one two\n");
}

TEST_F(AgentProcess, ProgramThatCannotRunEndsTheChildWith69) {
  const pid_t pid = start_agent("missing", nullptr, 0, nullptr, nullptr);
  // The fork succeeds even though the program is missing; the failure shows only in the exit
  // status.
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
  // EXPECT_EXIT runs the call in a process of its own, which the _exit ends in place of the test
  // program.
  EXPECT_EXIT(start_agent("fac", nullptr, 0, nullptr, nullptr), testing::ExitedWithCode(69), "");
}

}  // namespace
