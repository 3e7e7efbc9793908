// Launch log lines, the file's mode and links, and the clearing rule.
#include "daemon/core/launch_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class LaunchLog : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/launch_log_XXXXXX";
    dir_ = mkdtemp(tmpl);
    launch_log_set_dir(dir_.c_str());
  }
  void TearDown() override {
    launch_log_set_dir(nullptr);
    fs::remove_all(dir_);
  }
  std::string Read() {
    std::ifstream in(dir_ + "/launch.dump");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Prefix() { return ": zorvs_daemon[" + std::to_string(getpid()) + "]: "; }

  std::string dir_;
};

TEST_F(LaunchLog, LinesAsTheirFormatSays) {
  const time_t before = time(nullptr);
  launch_log("daemon/%s startup", "manager");
  launch_log("manager stop %i", 15);
  // A null text arrives at run time, as it would from a caller.
  const char *volatile absent = nullptr;
  launch_log("%d %u %ld %lu %lld %llu %% %s", -3, 4u, LONG_MIN, 5ul, -7ll, ULLONG_MAX, absent);
  std::istringstream lines(Read());
  std::string line;
  const char *want[] = {"daemon/manager startup", "manager stop 15",
                        "-3 4 -9223372036854775808 5 -7 18446744073709551615 % (null)"};
  for (const char *w : want) {
    ASSERT_TRUE(std::getline(lines, line));
    const size_t colon = line.find(':');
    EXPECT_GE(std::stoll(line.substr(0, colon)), before);
    EXPECT_EQ(line.substr(colon), Prefix() + w);
  }
  EXPECT_FALSE(std::getline(lines, line));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/launch.dump").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LaunchLog, LongMessagesAreCutToOneLine) {
  const std::string big(5000, 'x');
  launch_log("%s", big.c_str());
  const std::string text = Read();
  EXPECT_EQ(text.size(), 1024u);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LaunchLog, APlantedLinkIsNeverFollowed) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, dir_ + "/launch.dump");
  launch_log("scanner start");
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "kept");
  // The line was dropped; once the link is gone the next one is written.
  fs::remove(dir_ + "/launch.dump");
  launch_log("scanner stop");
  EXPECT_NE(Read().find("scanner stop"), std::string::npos);
}

TEST_F(LaunchLog, ManagerStartClearsUnlessKept) {
  launch_log("first run");
  launch_dump_clear();
  EXPECT_FALSE(fs::exists(dir_ + "/launch.dump"));
  launch_log("second run");
  std::ofstream(dir_ + "/launch.keep");
  launch_dump_clear();
  launch_log("third run");
  const std::string text = Read();
  EXPECT_NE(text.find("second run"), std::string::npos);
  EXPECT_NE(text.find("third run"), std::string::npos);
  EXPECT_EQ(text.find("first run"), std::string::npos);
}

}  // namespace
