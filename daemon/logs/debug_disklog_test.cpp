// The debug disk log over the in-memory engine and a private install
// root: the setting switches the hook, flushes append to dd.txt (0600,
// never through a link), long lines are cut, the gathered lines are capped
// with the dropped count written later, and concurrent writers lose nothing.
#include "daemon/logs/debug_disklog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config/testing/fake_engine.h"
#include "daemon/logs/config_observers.h"
#include "engine/services/disk_debug.h"
#include "ipc/config_rpc.h"
#include "platform/install_testutil.h"

namespace {

// One install root for the process: its paths are built once.
const std::string &data_dir() {
  // Allocated and never deleted, so the directory object outlives every test that uses its paths.
  static install_test::InstallRoot *root = [] {
    auto *made = new install_test::InstallRoot();
    std::filesystem::create_directories(made->slot(INSTALL_DIR_EBASE));
    // This call names the root; the calls with nullptr in the code under test then find the same
    // directories.
    if (!install_dirs_get(1, made->root().c_str())) abort();
    return made;
  }();
  static const std::string dir = root->slot(INSTALL_DIR_EBASE);
  return dir;
}

std::string read_file(const std::string &path) {
  // A missing file reads as an empty string, so a test that must tell the two apart uses
  // FileExists.
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // The newline that ends the last line yields no extra empty entry, so the size equals the number
  // of complete lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DebugDisklog : public testing::Test {
 protected:
  void SetUp() override {
    file_ = data_dir() + "/dd.txt";
    // The tests share one directory, so a file left by an earlier one would add to the line
    // counts. On a symbolic link this removes the link, not its target.
    std::filesystem::remove(file_);
  }
  void TearDown() override {
    // ValueSwitchesTheHook has already released and destroyed by now, so both calls have to bear a
    // second run.
    ce_dbgdisk_release();
    rpc_api_destroy();
  }
  void Start(const char *value) {
    // The value is pasted in as raw JSON: true gives {"daemon": {"settings": {"dbg": true}}}, and
    // a string must bring its own quotes.
    const std::string doc = std::string(R"({"daemon": {"settings": {"dbg": )") + value + "}}}";
    fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    // Comes last because the observer reads its value while it is being built, so the document and
    // the connection must be in place.
    ce_dbgdisk_attach();
  }
  bool FileExists() const { return std::filesystem::exists(file_); }
  std::string file_;
};

TEST_F(DebugDisklog, ValueSwitchesTheHook) {
  struct Case {
    const char *value;
    bool on;
  };
  for (const Case &c : {Case{"true", true}, Case{"false", false}, Case{"1", true}, Case{"0", false},
                        Case{"7", true}}) {
    SCOPED_TRACE(c.value);
    Start(c.value);
    EXPECT_EQ(uzorvs_disk_debug != nullptr, c.on);
    // SetUp and TearDown run once for the whole loop, so each case has to end its own observer
    // before the next Start.
    ce_dbgdisk_release();
    EXPECT_EQ(uzorvs_disk_debug, nullptr);
    rpc_api_destroy();
  }
}

TEST_F(DebugDisklog, ValueOfAnotherKindEndsTheProcess) {
  // In this style the child runs the test binary anew up to the statement instead of continuing
  // from the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Start(R"("yes")"), testing::ExitedWithCode(70), "");
}

TEST_F(DebugDisklog, OffAtStartCreatesNoFile) {
  Start("false");
  EXPECT_EQ(uzorvs_disk_debug, nullptr);
  disk_debug_write();
  EXPECT_FALSE(FileExists());
}

TEST_F(DebugDisklog, FlushesAppendTimingLinesToAPrivateFile) {
  Start("true");
  ASSERT_NE(uzorvs_disk_debug, nullptr);
  int stream = 0;
  uzorvs_disk_debug(3, "StreamCreate(%p, %s, %i, %s) = %u", static_cast<void *>(&stream), "/tmp/a",
                    4, "r", 0u);
  uzorvs_disk_debug(12, "ScanInternal(%s) = %i", "/tmp/a", 200);
  uzorvs_disk_debug(123456, "HOP(%s, %s, q=%i, chk=%i): cached clean", "/tmp/a", "(null)", 1, 0);
  disk_debug_write();

  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::vector<std::string> lines = lines_of(read_file(file_));
  ASSERT_EQ(lines.size(), 3u);
  // The blanks at both ends belong to the line format. The duration is padded to five places, so 3
  // has four blanks before it, while 123456 simply runs wider.
  const std::string stamp = R"( \d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(    3)" + stamp + R"(StreamCreate\(0x[0-9a-f]+, /tmp/a, 4, r\) = 0)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1],
                               std::regex(R"(   12)" + stamp + R"(ScanInternal\(/tmp/a\) = 200)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(R"(123456)" + stamp + R"(HOP\(/tmp/a, \(null\), q=1, chk=0\): cached clean)")))
      << lines[2];

  // The next flush appends; an empty one changes nothing.
  uzorvs_disk_debug(1, "second");
  disk_debug_write();
  disk_debug_write();
  // Three lines from before plus "second"; the flush with nothing gathered adds no line.
  EXPECT_EQ(lines_of(read_file(file_)).size(), 4u);
}

TEST_F(DebugDisklog, LongLineIsCutAndStillEnds) {
  Start("true");
  const std::string text(3000, 'x');
  uzorvs_disk_debug(0, "%s", text.c_str());
  disk_debug_write();
  const std::string written = read_file(file_);
  ASSERT_EQ(written.size(), kDiskDebugLineSize);
  EXPECT_EQ(written.back(), '\n');
  // Index 1023 holds the newline, so 1022 is the last byte of text that survives the cut.
  EXPECT_EQ(written[kDiskDebugLineSize - 2], 'x');
}

TEST_F(DebugDisklog, LinesGatheredWhileOffWaitForTheSettingToReturn) {
  Start("true");
  uzorvs_disk_debug(1, "kept");
  fake_engine::Set("daemon.settings.dbg", "false");
  EXPECT_EQ(uzorvs_disk_debug, nullptr);
  // With the setting off the flush neither opens the file nor clears the buffer, which is what
  // keeps the line for the later flush.
  disk_debug_write();
  EXPECT_FALSE(FileExists());
  fake_engine::Set("daemon.settings.dbg", "true");
  disk_debug_write();
  const std::vector<std::string> lines = lines_of(read_file(file_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept"), std::string::npos);
}

TEST_F(DebugDisklog, GatheringIsCappedAndTheDropIsReported) {
  Start("true");
  const std::string text(1000, 'y');
  // Measures one line by writing it: a prefix of 26 bytes, 1000 of text and the newline that
  // lines_of strips, hence the + 1, give 1027.
  const size_t line_size = lines_of([&] {
                             uzorvs_disk_debug(0, "%s", text.c_str());
                             disk_debug_write();
                             return read_file(file_);
                           }())[0]
                               .size() +
                           1;
  std::filesystem::remove(file_);
  // 8388608 / 1027 is 8168, with 72 bytes left over. No further line of this size fits, so exactly
  // the 25 extra ones are dropped.
  const size_t fit = kDiskDebugGatherLimit / line_size;
  for (size_t i = 0; i < fit + 25; ++i) uzorvs_disk_debug(0, "%s", text.c_str());
  disk_debug_write();
  const std::string written = read_file(file_);
  const std::vector<std::string> lines = lines_of(written);
  // The extra line is the note about the drop, which goes in after the gathered lines.
  ASSERT_EQ(lines.size(), fit + 1);
  EXPECT_NE(lines.back().find("25 lines dropped"), std::string::npos) << lines.back();

  // The count starts again after it was written.
  uzorvs_disk_debug(0, "after");
  disk_debug_write();
  EXPECT_EQ(lines_of(read_file(file_)).size(), fit + 2);
}

TEST_F(DebugDisklog, LinkInPlaceOfTheFileIsNotFollowed) {
  const std::string target = data_dir() + "/elsewhere";
  std::ofstream(target) << "untouched";
  ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
  Start("true");
  uzorvs_disk_debug(0, "line");
  disk_debug_write();
  EXPECT_EQ(read_file(target), "untouched");
  // The lines went with the failed flush.
  std::filesystem::remove(file_);
  // The link is gone, so this flush can create the file; it stays empty because the refused flush
  // had already cleared the buffer.
  disk_debug_write();
  EXPECT_EQ(read_file(file_), "");
  std::filesystem::remove(target);
}

TEST_F(DebugDisklog, ConcurrentWritersAndFlushesLoseNoLine) {
  Start("true");
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) uzorvs_disk_debug(1, "writer %d line %d", t, i);
    });
  // These flushes overlap the writers, so a line slipping in between a flush's write and its clear
  // would show up as a missing one.
  for (int i = 0; i < 50; ++i) disk_debug_write();
  for (std::thread &w : writers) w.join();
  disk_debug_write();
  // 8000 lines of at most 45 bytes come to 360000, far below the gathering limit, so the cap
  // cannot be the cause of a missing line.
  EXPECT_EQ(lines_of(read_file(file_)).size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
