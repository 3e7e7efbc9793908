/*
 * Drives the process's one logging object under a settable clock and compares whole lines, as a
 * capture logger collects them or as they land in files. The base fixture swaps in the clock,
 * logger and level and puts the defaults back afterwards, because that object outlives the tests.
 * The file tests add a temporary directory and a file logger on the same clock. Changing fake_now
 * moves the stamps, the pacing and the choice of the day's file together.
 */
#include "scache/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scache/test_support.h"

namespace ScanCache {
namespace {

using testing_support::CaptureLogger;

i64 fake_now = 0;
i64 fake_clock() { return fake_now; }

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stamps and day files follow local time; a fixed zone keeps the expected texts the same on
    // any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    fake_now = 1700000000;  // 2023/11/14 22:13:20 UTC
    logging.SetClock(fake_clock);
    logging.SetLogger(new CaptureLogger(&lines_));
    logging.SetLevel(kLogDebug);
  }
  void TearDown() override {
    logging.SetClock(nullptr);
    // Deletes the capture logger, which was given the address of lines_, before the fixture and
    // lines_ are destroyed.
    logging.SetLogger(new ConsoleLogger);
    logging.SetLevel(kLogInfo);
  }
  std::vector<std::string> lines_;
};

TEST_F(LoggingTest, LineFormatAndLineEnds) {
  const struct {
    const char *message;
    const char *line;
  } cases[] = {
      {"plain", "2023/11/14 22:13:20|INFO|plain\n"},
      {"ends in LF\n", "2023/11/14 22:13:20|INFO|ends in LF\n"},
      {"ends in CRLF\r\n", "2023/11/14 22:13:20|INFO|ends in CRLF\n"},
      {"several\n\r\n\n", "2023/11/14 22:13:20|INFO|several\n"},
      {"", "2023/11/14 22:13:20|INFO|\n"},
  };
  // The five cases share one format, level and second, which is exactly kLinesPerKind; a sixth
  // would be left out unless the clock moved.
  for (const auto &c : cases) {
    lines_.clear();
    logging.info("%s", c.message);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], c.line) << c.message;
  }
}

TEST_F(LoggingTest, LevelNames) {
  logging.critical("a");
  logging.error("b");
  logging.warning("c");
  logging.info("d");
  logging.debug("e");
  std::vector<std::string> want = {"2023/11/14 22:13:20|CRITICAL|a\n",
                                   "2023/11/14 22:13:20|ERROR|b\n",
                                   "2023/11/14 22:13:20|WARNING|c\n",
                                   "2023/11/14 22:13:20|INFO|d\n", "2023/11/14 22:13:20|DEBUG|e\n"};
  EXPECT_EQ(lines_, want);
}

TEST_F(LoggingTest, LevelFilter) {
  // The critical line passes in all five rounds within one second, so it just fits the pace of
  // five. At level 2, critical, error and warning pass: 3 lines, level + 1.
  for (int level = kLogCritical; level <= kLogDebug; ++level) {
    logging.SetLevel(level);
    lines_.clear();
    logging.critical("x");
    logging.error("x");
    logging.warning("x");
    logging.info("x");
    logging.debug("x");
    EXPECT_EQ(lines_.size(), static_cast<size_t>(level + 1));
    EXPECT_EQ(logging.Enabled(kLogInfo), level >= kLogInfo);
  }
}

TEST_F(LoggingTest, LongMessageIsCut) {
  std::string message(2000, 'm');
  message += "\n";
  logging.warning("%s", message.c_str());
  ASSERT_EQ(lines_.size(), 1u);
  // The cut line keeps its LF: 28 bytes of stamp and level, 994 of the 2000 letters, then the LF
  // at index 1022.
  EXPECT_EQ(lines_[0].size(), 1023u);
  EXPECT_EQ(lines_[0].back(), '\n');
  EXPECT_EQ(lines_[0].find('\n'), 1022u);
}

TEST_F(LoggingTest, RepeatedLinesOfOneKindAreSummedUpOnceTheirSecondIsOver) {
  // One call site: one kind.
  auto bad = [](int i) { logging.warning("bad datagram %d\n", i); };
  for (int i = 0; i < 1000; ++i) bad(i);
  logging.warning("other kind");
  logging.FlushAll();  // within the second: nothing to sum up yet
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i)
    want.push_back("2023/11/14 22:13:20|WARNING|bad datagram " + std::to_string(i) + "\n");
  want.push_back("2023/11/14 22:13:20|WARNING|other kind\n");
  EXPECT_EQ(lines_, want);

  // The first line of a later second, of any kind, or the next flush
  // writes what was left out, once.
  lines_.clear();
  // Second :21 writes the report of 995 and then its own line. It leaves nothing out, so :23 opens
  // without a report; the seven calls there leave 2 for :24, whose eight calls leave 3 for the
  // flush at :25.
  fake_now += 1;
  bad(1000);
  fake_now += 2;
  for (int i = 0; i < 7; ++i) bad(i);
  fake_now += 1;
  logging.warning("other kind");
  for (int i = 0; i < 8; ++i) bad(i);
  fake_now += 1;
  logging.FlushAll();
  logging.FlushAll();
  want = {"2023/11/14 22:13:21|WARNING|995 more lines like \"bad datagram %d\" left out\n",
          "2023/11/14 22:13:21|WARNING|bad datagram 1000\n"};
  for (int i = 0; i < 5; ++i)
    want.push_back("2023/11/14 22:13:23|WARNING|bad datagram " + std::to_string(i) + "\n");
  want.push_back("2023/11/14 22:13:24|WARNING|2 more lines like \"bad datagram %d\" left out\n");
  want.push_back("2023/11/14 22:13:24|WARNING|other kind\n");
  for (int i = 0; i < 5; ++i)
    want.push_back("2023/11/14 22:13:24|WARNING|bad datagram " + std::to_string(i) + "\n");
  want.push_back("2023/11/14 22:13:25|WARNING|3 more lines like \"bad datagram %d\" left out\n");
  EXPECT_EQ(lines_, want);
}

TEST_F(LoggingTest, KeyHexIsUppercaseWithoutSeparators) {
  u8 key[20];
  // The sum passes 255 at i = 8 (264 becomes 0x08), so the expected text also covers a byte that
  // needs a leading zero.
  for (int i = 0; i < 20; ++i) key[i] = static_cast<u8>(i * 13 + 0xA0);
  EXPECT_STREQ(KeyHex(key).text, "A0ADBAC7D4E1EEFB0815222F3C495663707D8A97");
}

class FileLoggerTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char dir[] = "/tmp/scache_log_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // Replaces the file logger first, so that its file is closed before the directory goes.
    LoggingTest::TearDown();
    std::string command = "rm -rf " + dir_;
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(FileLoggerTest, OneFilePerDayKeepingOldContents) {
  std::string pattern = dir_ + "/scache-%Y%m%d.log";
  { std::ofstream(dir_ + "/scache-20231114.log") << "earlier\n"; }
  logging.SetLogger(new FileLogger(pattern.c_str(), fake_clock));
  fake_now = 1700006399;  // 23:59:59
  logging.info("last of the day");
  fake_now = 1700006400;  // 00:00:00 next day
  logging.info("first of the next");
  logging.FlushAll();
  EXPECT_EQ(read_file(dir_ + "/scache-20231114.log"),
            "earlier\n2023/11/14 23:59:59|INFO|last of the day\n");
  EXPECT_EQ(read_file(dir_ + "/scache-20231115.log"),
            "2023/11/15 00:00:00|INFO|first of the next\n");
  struct stat st;
  // The mode is checked on the second day's file because the logger created that one; the first
  // was made by the test itself.
  ASSERT_EQ(stat((dir_ + "/scache-20231115.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileLoggerTest, MissingDirectoryCostsTheLineUntilItExists) {
  std::string pattern = dir_ + "/later/scache-%Y%m%d.log";
  logging.SetLogger(new FileLogger(pattern.c_str(), fake_clock));
  testing::internal::CaptureStderr();
  logging.info("lost");
  std::string note = testing::internal::GetCapturedStderr();
  EXPECT_EQ(note.rfind("Failed to create log file '" + dir_ + "/later/scache-20231114.log': ", 0),
            0u)
      << note;
  ASSERT_EQ(mkdir((dir_ + "/later").c_str(), 0700), 0);
  logging.info("kept");
  logging.SetLogger(new ConsoleLogger);  // closes the file
  EXPECT_EQ(read_file(dir_ + "/later/scache-20231114.log"), "2023/11/14 22:13:20|INFO|kept\n");
}

TEST_F(FileLoggerTest, LinesReachTheFileOnFlush) {
  std::string pattern = dir_ + "/s.log";
  logging.SetLogger(new FileLogger(pattern.c_str(), fake_clock));
  logging.info("buffered");
  logging.FlushAll();
  // The logger still has the file open here, so the text must have arrived by the flush, not by
  // closing.
  EXPECT_EQ(read_file(dir_ + "/s.log"), "2023/11/14 22:13:20|INFO|buffered\n");
}

}  // namespace
}  // namespace ScanCache
