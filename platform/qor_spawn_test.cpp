/*
 * Starts a shell script through the detached spawn and checks what the script reports about
 * itself. The script receives a word and an output path, and writes its pid, process group, parent
 * pid and the word. It is no child of the test and cannot be waited for, so the appearance of the
 * output file marks its end.
 */
#include "platform/qor_spawn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class SpawnDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qor_spawn_test.XXXXXX";
    // mkdtemp fills in the X characters in place, so pattern must be a writable array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

// Waits (bounded) for a file that another process renames into place.
bool wait_for_file(const std::string &path) {
  // At most 1000 sleeps of 10 ms, about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    usleep(10000);
  }
  return false;
}

TEST_F(SpawnDir, RunsTheProgramDetachedInItsOwnProcessGroup) {
  std::string script = dir_ + "/prog.sh";
  std::string out = dir_ + "/out";
  {
    std::ofstream s(script);
    // Field 5 of /proc/PID/stat is the process group.
    s << "#!/bin/sh\n"
         "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat) $(cut -d' ' -f4 /proc/$$/stat) $1\" > "
         "\"$2.tmp\"\n"
         "mv \"$2.tmp\" \"$2\"\n";
  }
  // Takes the execute bits away, so the script can run only if the spawn call restores them.
  ASSERT_EQ(chmod(script.c_str(), 0600), 0);
  std::string arg = "hello";
  char *argv[] = {&script[0], &arg[0], &out[0], nullptr};
  ASSERT_EQ(qor_spawn_detached(script.c_str(), argv), 0);

  struct stat st {};
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(wait_for_file(out));
  std::ifstream in(out);
  long pid = 0, pgrp = 0, ppid = 0;
  std::string word;
  in >> pid >> pgrp >> ppid >> word;
  EXPECT_EQ(pid, pgrp) << "not the leader of a new process group";
  EXPECT_NE(ppid, static_cast<long>(getpid())) << "still the caller's child";
  EXPECT_EQ(word, "hello");
}

}  // namespace
